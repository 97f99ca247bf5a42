#include "tunnels/tunnels_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <set>

#include "config/args.hpp"
#include "config/file.hpp"
#include "config/flagset.hpp"
#include "config/parse.hpp"
#include "config/readfile.hpp"
#include "config/validation.hpp"
#include "support/duration.hpp"
#include "support/platform_file.hpp"
#include "support/strings.hpp"

namespace quorvantis::tunnels {

namespace {

using support::fail;

constexpr std::size_t kMaxTunnelsFileBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxNameLength = 64;

enum class ValueKind { text, integer, boolean, duration };

// The options of a command-line run and the kind of value each takes, read
// from the parser's own usage listing, so the file knows exactly the options
// the command line knows.
const std::map<std::string, ValueKind, std::less<>>& OptionKinds() {
  static const std::map<std::string, ValueKind, std::less<>> kinds = [] {
    std::map<std::string, ValueKind, std::less<>> out;
    std::vector<std::string> args{"quorvantis", "-h"};
    config::ParseInputs quiet{.env = [](const char*) { return std::optional<std::string>(); },
                              .read_stdin = {},
                              .warn = [](std::string_view) {}};
    const config::ParseOutcome parsed = config::Parse(args, quiet);
    const auto* listing = std::get_if<config::ParserExit>(&parsed.result);
    if (listing == nullptr) return out;
    for (std::string_view rest = listing->text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!line.starts_with("  -")) continue;
      line.remove_prefix(3);
      const std::size_t blank = line.find(' ');
      const std::string name(line.substr(0, blank));
      const std::string_view word = blank == std::string_view::npos ? "" : line.substr(blank + 1);
      ValueKind kind = word == "int"  ? ValueKind::integer
                       : word.empty() ? ValueKind::boolean
                                      : ValueKind::text;
      if (name == "ping-interval" || name == "ping-timeout" || name.starts_with("smux-") ||
          name == "watch-interval") {
        kind = ValueKind::duration;
      }
      out.emplace(name, kind);
    }
    return out;
  }();
  return kinds;
}

// A secret and the ways the file may name it.
struct SecretKey {
  std::string_view key;       // the option holding the value itself
  std::string_view file_key;  // the option naming a file that holds it
  std::string_view env;       // the variable the parser reads it from
};
constexpr SecretKey kSecrets[] = {
    {"token", "token-file", "QUORVANTIS_TOKEN"},
    {"pass", "pass-file", "QUORVANTIS_PASSWORD"},
    {"psk", "psk-file", "QUORVANTIS_PSK"},
    {"dp-auth-token", "dp-auth-token-file", "QUORVANTIS_DP_AUTH_TOKEN"},
    {"dp-auth-secret", "dp-auth-secret-file", "QUORVANTIS_DP_AUTH_SECRET"},
};

const SecretKey* SecretOf(std::string_view key) {
  for (const SecretKey& s : kSecrets) {
    if (key == s.key || key == s.file_key) return &s;
  }
  return nullptr;
}

bool IsPathKey(std::string_view key) {
  const SecretKey* secret = SecretOf(key);
  return secret != nullptr && key == secret->file_key;
}

// "${NAME}" as a whole value; the name of the variable, or empty text.
std::string EnvReference(std::string_view value) {
  if (!value.starts_with("${") || !value.ends_with("}") || value.size() < 4) return {};
  const std::string_view name = value.substr(2, value.size() - 3);
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain || (name[0] >= '0' && name[0] <= '9')) return {};
  return std::string(name);
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool IsAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  if (support::platform::IsPathSeparator(path[0])) return true;
  // A drive letter ("C:\..."), where the platform has them.
  return path.size() > 2 && path[1] == ':' && support::platform::IsPathSeparator(path[2]) &&
         support::platform::kPathSeparator == '\\';
}

// Thrown inside the reader and turned into the one error of the load.
struct FileError {
  YAML::Mark mark;
  std::string message;
};

[[noreturn]] void Throw(const YAML::Node& at, std::string message) {
  throw FileError{at.Mark(), std::move(message)};
}

std::string KindWord(const YAML::Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a list";
  if (node.IsNull()) return "nothing";
  return "a text";
}

// One key of an entry or of the defaults, as read.
struct Setting {
  std::string value;
  YAML::Mark mark;
};
using Settings = std::map<std::string, Setting, std::less<>>;

bool PlainScalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

std::string ReadValue(const std::string& key, ValueKind kind, const YAML::Node& value) {
  if (!value.IsScalar()) {
    const char* wanted = kind == ValueKind::boolean   ? "true or false"
                         : kind == ValueKind::integer ? "an integer"
                                                      : "a text";
    Throw(value, fmt::format("{}: expected {}, got {}", key, wanted, KindWord(value)));
  }
  const std::string text = value.Scalar();
  switch (kind) {
    case ValueKind::boolean: {
      // YAML's own words, unquoted; "yes", "on" or a quoted "true" are refused
      // rather than guessed at.
      if (PlainScalar(value) && (text == "true" || text == "false")) return text;
      Throw(value, fmt::format("{}: expected true or false, got {}", key, support::Quote(text)));
    }
    case ValueKind::integer: {
      std::string why;
      if (PlainScalar(value) && config::ParseFlagInt(text, &why)) return text;
      Throw(value, fmt::format("{}: expected an integer, got {}{}", key, support::Quote(text),
                               why == "value out of range" ? " (value out of range)" : ""));
    }
    case ValueKind::duration: {
      if (auto read = support::ParseDuration(text); !read) {
        Throw(value, fmt::format("{}: expected a duration such as 30s or 1m30s, got {}", key,
                                 support::Quote(text)));
      }
      return text;
    }
    case ValueKind::text:
      return text;
  }
  return text;
}

std::vector<std::string> KnownKeys(bool with_name) {
  std::vector<std::string> keys;
  if (with_name) keys.emplace_back("name");
  for (const auto& [name, kind] : OptionKinds()) keys.push_back(name);
  return keys;
}

// Reads the keys of one mapping (an entry or the defaults) with every
// per-key rule: known option, value of its kind, secrets by reference only.
Settings ReadSettings(const YAML::Node& map, bool is_entry, std::string* name,
                      YAML::Mark* name_mark) {
  Settings out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Copies: the iterator hands out a temporary pair of handles.
    const YAML::Node key_node = it->first;
    if (!key_node.IsScalar()) Throw(key_node, "keys are option names");
    const std::string key = key_node.Scalar();
    const YAML::Node value = it->second;
    if (out.contains(key) || (key == "name" && !name->empty())) {
      Throw(key_node, fmt::format("{}: given twice", key));
    }
    if (key == "name") {
      if (!is_entry) Throw(key_node, "name: belongs to an entry of tunnels, not to defaults");
      if (!value.IsScalar()) {
        Throw(value, fmt::format("name: expected a text, got {}", KindWord(value)));
      }
      if (!ValidName(value.Scalar())) {
        Throw(value, fmt::format("name: {} is not a tunnel name (1 to {} letters, digits, "
                                 "'-', '_' or '.')",
                                 support::Quote(value.Scalar()), kMaxNameLength));
      }
      *name = value.Scalar();
      *name_mark = value.Mark();
      continue;
    }
    const auto kind = OptionKinds().find(key);
    if (kind == OptionKinds().end()) {
      std::string message = fmt::format("unknown key {}", support::Quote(key));
      if (std::string near = NearestWord(key, KnownKeys(is_entry)); !near.empty()) {
        message += fmt::format(" (did you mean {}?)", support::Quote(near));
      }
      Throw(key_node, message);
    }
    if (key.ends_with("-stdin")) {
      const std::string secret = key.substr(0, key.size() - 6);
      Throw(key_node, fmt::format("{}: a tunnel of the file cannot read standard input; use "
                                  "{}-file: PATH instead",
                                  key, secret));
    }
    std::string text = ReadValue(key, kind->second, value);
    if (const SecretKey* secret = SecretOf(key); secret != nullptr && key == secret->key) {
      if (EnvReference(text).empty()) {
        Throw(value, fmt::format("{}: secrets are not written in this file; put the value in a "
                                 "file readable only by you and write \"{}: PATH\", or keep it in "
                                 "an environment variable and write \"{}: ${{NAME}}\"",
                                 key, secret->file_key, key));
      }
    }
    out.emplace(key, Setting{std::move(text), value.Mark()});
  }
  return out;
}

// The entry's keys over the defaults; a secret given by the entry in either
// form replaces both forms of the defaults.
Settings Merge(const Settings& defaults, const Settings& entry) {
  Settings out;
  for (const auto& [key, setting] : defaults) {
    const SecretKey* secret = SecretOf(key);
    if (secret != nullptr && (entry.contains(secret->key) || entry.contains(secret->file_key))) {
      continue;
    }
    out.insert_or_assign(key, setting);
  }
  for (const auto& [key, setting] : entry) out.insert_or_assign(key, setting);
  return out;
}

support::Error PlacedError(const std::string& path, const YAML::Mark& mark,
                           std::string_view message) {
  if (mark.is_null()) return support::Error(fmt::format("{}: {}", path, message));
  return support::Error(fmt::format("{}:{}:{}: {}", path, mark.line + 1, mark.column + 1, message));
}

TunnelEntry BuildEntry(std::string name, const YAML::Mark& at, const Settings& settings,
                       const std::string& folder, const LoadInputs& inputs) {
  TunnelEntry entry;
  entry.name = std::move(name);
  entry.line = at.line + 1;
  entry.args.emplace_back("quorvantis");
  for (const auto& [key, setting] : settings) {
    std::string value = setting.value;
    if (const SecretKey* secret = SecretOf(key); secret != nullptr && key == secret->key) {
      const std::string variable = EnvReference(value);
      const std::string resolved = config::EnvTrimmed(inputs.env, variable.c_str());
      if (resolved.empty()) {
        throw FileError{setting.mark,
                        fmt::format("{}: the environment variable {} is not set", key, variable)};
      }
      entry.secret_env[std::string(secret->env)] = resolved;
      entry.referenced_env[variable] = resolved;
      continue;
    }
    if (IsPathKey(key) && !value.empty() && !IsAbsolutePath(value)) {
      value = config::JoinPath(folder, value);
    }
    // A bare port, as the command line's positional form takes it.
    if (key == "local") {
      if (std::string port = config::ParsePort(value); !port.empty()) value = "127.0.0.1:" + port;
    }
    entry.args.push_back(fmt::format("--{}={}", key, value));
  }

  const bool reverse_udp = settings.contains("udp-listen") && settings.contains("udp-dst");
  const auto local = settings.find("local");
  if (!reverse_udp &&
      (local == settings.end() || support::TrimSpace(local->second.value).empty())) {
    throw FileError{local == settings.end() ? at : local->second.mark,
                    fmt::format("tunnel {}: missing required key \"local\" (the local "
                                "address to publish, e.g. local: 127.0.0.1:3000)",
                                support::Quote(entry.name))};
  }

  // The record comes from the command line's own parser and rules.
  config::ParseInputs parse_inputs{
      .env = [&](const char* variable) -> std::optional<std::string> {
        if (auto it = entry.secret_env.find(variable); it != entry.secret_env.end()) {
          return it->second;
        }
        return inputs.env(variable);
      },
      .read_stdin = [](std::size_t) -> support::Result<std::string> {
        return fail("standard input is not read for a tunnel of the file");
      },
      .warn = inputs.warn};
  std::vector<std::string> args = entry.args;
  config::ParseOutcome parsed = config::Parse(args, parse_inputs);
  const auto where = [&](std::string_view message) {
    return FileError{at, fmt::format("tunnel {}: {}", support::Quote(entry.name), message)};
  };
  if (auto* exit = std::get_if<config::ParserExit>(&parsed.result)) {
    throw where(support::TrimSpace(exit->text.substr(0, exit->text.find('\n'))));
  }
  if (auto* error = std::get_if<support::Error>(&parsed.result)) throw where(error->message());
  entry.config = std::move(std::get<config::Config>(parsed.result));
  if (auto valid = config::Validate(entry.config, inputs.warn); !valid) {
    throw where(valid.error().message());
  }
  return entry;
}

}  // namespace

std::string NearestWord(std::string_view word, const std::vector<std::string>& candidates) {
  // Edit distance with one adjacent swap counted as one edit.
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  const std::string lower = support::ToLower(word);
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    const std::size_t dist = distance(lower, candidate);
    if (best.empty() || dist < best_distance) {
      best = candidate;
      best_distance = dist;
    }
  }
  // A third of the word, at least one edit and at most three.
  const std::size_t limit = std::clamp<std::size_t>(word.size() / 3, 1, 3);
  return best_distance <= limit ? best : std::string();
}

bool TunnelEntry::same_run(const TunnelEntry& other) const {
  const config::Config& a = config;
  const config::Config& b = other.config;
  return args == other.args && secret_env == other.secret_env && a.Token == b.Token &&
         a.Password == b.Password && a.PSK == b.PSK && a.DPAuthToken == b.DPAuthToken &&
         a.DPAuthSecret == b.DPAuthSecret;
}

const TunnelEntry* TunnelsFile::find(std::string_view name) const {
  for (const TunnelEntry& entry : tunnels) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

support::Result<std::string> DefaultTunnelsPath(const config::EnvLookup& env) {
  if (std::string path = config::EnvTrimmed(env, "QUORVANTIS_TUNNELS"); !path.empty()) return path;
  support::Result<std::string> agent = config::DefaultConfigPath(env);
  if (!agent) return agent;
  return config::JoinPath(config::ParentDir(*agent), "tunnels.yml");
}

support::Result<TunnelsFile> LoadTunnelsFile(const std::string& path, const LoadInputs& inputs) {
  support::Result<std::string> text = config::ReadFileCapped(path, kMaxTunnelsFileBytes);
  if (!text) return fail(std::move(text.error()));
  if (text->size() > kMaxTunnelsFileBytes) return fail(path + ": file too large");
  return ParseTunnelsFile(*text, path, inputs);
}

support::Result<TunnelsFile> ParseTunnelsFile(std::string_view text, const std::string& path,
                                              const LoadInputs& inputs) {
  TunnelsFile file;
  file.path = path;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) {
      return fail(PlacedError(path, YAML::Mark::null_mark(),
                              "empty file; it needs version: 1 "
                              "and a list of tunnels"));
    }
    if (!root.IsMap()) Throw(root, "expected a mapping with version, defaults and tunnels");

    std::set<std::string, std::less<>> top;
    for (auto it = root.begin(); it != root.end(); ++it) {
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
      if (key != "version" && key != "defaults" && key != "tunnels") {
        std::string message = fmt::format("unknown key {}", support::Quote(key));
        if (std::string near = NearestWord(key, {"version", "defaults", "tunnels"});
            !near.empty()) {
          message += fmt::format(" (did you mean {}?)", support::Quote(near));
        }
        Throw(it->first, message);
      }
      if (!top.insert(key).second) Throw(it->first, fmt::format("{}: given twice", key));
    }

    const YAML::Node version = root["version"];
    if (!version) Throw(root, "missing required key \"version\" (version: 1)");
    if (!PlainScalar(version) || version.Scalar() != std::to_string(kTunnelsFileVersion)) {
      Throw(version,
            fmt::format("version: expected {}, got {}", kTunnelsFileVersion,
                        version.IsScalar() ? support::Quote(version.Scalar()) : KindWord(version)));
    }

    Settings defaults;
    if (const YAML::Node node = root["defaults"]; node && !node.IsNull()) {
      if (!node.IsMap())
        Throw(node, fmt::format("defaults: expected a mapping, got {}", KindWord(node)));
      std::string no_name;
      YAML::Mark no_mark;
      defaults = ReadSettings(node, false, &no_name, &no_mark);
    }

    const YAML::Node list = root["tunnels"];
    if (!list) Throw(root, "missing required key \"tunnels\" (a list of tunnels)");
    if (!list.IsSequence() && !list.IsNull()) {
      Throw(list, fmt::format("tunnels: expected a list, got {}", KindWord(list)));
    }
    const std::string folder = config::ParentDir(path);
    std::map<std::string, int, std::less<>> seen;
    for (const YAML::Node& item : list) {
      if (!item.IsMap()) {
        Throw(item, fmt::format("an entry of tunnels: expected a mapping, got {}", KindWord(item)));
      }
      std::string name;
      YAML::Mark name_mark = item.Mark();
      Settings own = ReadSettings(item, true, &name, &name_mark);
      if (name.empty()) Throw(item, "missing required key \"name\"");
      if (auto it = seen.find(name); it != seen.end()) {
        throw FileError{name_mark, fmt::format("duplicate tunnel name {} (first at line {})",
                                               support::Quote(name), it->second)};
      }
      seen.emplace(name, name_mark.line + 1);
      file.tunnels.push_back(BuildEntry(name, item.Mark(), Merge(defaults, own), folder, inputs));
    }
  } catch (const FileError& e) {
    return fail(PlacedError(path, e.mark, e.message));
  } catch (const YAML::Exception& e) {
    return fail(PlacedError(path, e.mark, e.msg));
  }
  return file;
}

}  // namespace quorvantis::tunnels
