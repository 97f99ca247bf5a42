#include "config/file.hpp"

#include <yaml-cpp/yaml.h>
#include <algorithm>

#include <cerrno>

#include <fmt/format.h>

#include "config/readfile.hpp"
#include "support/oserror.hpp"
#include "support/platform_file.hpp"
#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

using support::fail;
using support::PathError;
namespace platform = support::platform;

// The file holds one short token; anything this large is not ours.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// Base folder for per-user settings: LOCALAPPDATA where the platform has it;
// elsewhere also the XDG configuration folder or ~/.config.
std::string userConfigBaseDir(const EnvLookup& env) {
  if (std::string base = EnvTrimmed(env, "LOCALAPPDATA"); !base.empty()) return base;
#ifdef _WIN32
  // Windows always names the folder; without the variable there is no base.
  return {};
#else
  if (std::string xdg = EnvTrimmed(env, "XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
    return xdg;
  }
  if (std::string home = EnvTrimmed(env, "HOME"); !home.empty()) return home + "/.config";
  return {};
#endif
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes characters while `accept` holds; returns how many.
template <class Pred>
std::size_t Span(std::string_view s, std::size_t from, Pred accept) {
  std::size_t i = from;
  while (i < s.size() && accept(s[i])) ++i;
  return i - from;
}

std::string_view DropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// [-+]? then 0b[01_]+, 0o[0-7_]+, 0x[0-9a-fA-F_]+ or [0-9][0-9_]*.
bool LooksLikeYamlInt(std::string_view s) {
  s = DropSign(s);
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0') {
    const char p = s[1];
    const std::string_view rest = s.substr(2);
    const auto all = [&](auto pred) { return Span(rest, 0, pred) == rest.size(); };
    if (p == 'b' || p == 'B') return all([](char c) { return c == '0' || c == '1' || c == '_'; });
    if (p == 'o' || p == 'O') return all([](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (p == 'x' || p == 'X') {
      return all([](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
      });
    }
  }
  return IsDigit(s[0]) && Span(s, 0, [](char c) { return IsDigit(c) || c == '_'; }) == s.size();
}

// [-+]? digits with at most one '.', at least one digit, then [eE][-+]?[0-9]+.
bool LooksLikeYamlFloat(std::string_view s) {
  s = DropSign(s);
  std::size_t i = 0, digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i])) {
      ++digits;
    } else if (s[i] == '_' && i > 0) {
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  std::string_view exponent = DropSign(s.substr(i + 1));
  return !exponent.empty() && Span(exponent, 0, IsDigit) == exponent.size();
}

// Sexagesimal numbers of YAML 1.1: 1:30, -190:20:30.15.
bool LooksLikeYamlBase60(std::string_view s) {
  s = DropSign(s);
  if (s.empty() || !IsDigit(s[0])) return false;
  std::size_t i = Span(s, 0, [](char c) { return IsDigit(c) || c == '_'; });
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    const std::size_t n = Span(s, i + 1, IsDigit);
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
    i += 1 + n;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i += 1 + Span(s, i + 1, [](char c) { return IsDigit(c) || c == '_'; });
  }
  return i == s.size();
}

// 2001-12-14, optionally followed by a time after T, t or a blank.
bool LooksLikeYamlTimestamp(std::string_view s) {
  if (Span(s, 0, IsDigit) != 4 || s.size() < 8 || s[4] != '-') return false;
  std::size_t i = 5;
  for (int part = 0; part < 2; ++part) {
    const std::size_t n = Span(s, i, IsDigit);
    if (n < 1 || n > 2) return false;
    i += n;
    if (part == 0) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
  }
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

// Texts that a YAML reader would take for something other than a string
// (null, booleans old and new, numbers, timestamps) and must be quoted.
bool ResolvesToNonString(const std::string& s) {
  static constexpr std::string_view kWords[] = {
      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
      "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  if (s.empty()) return true;
  for (std::string_view word : kWords) {
    if (s == word) return true;
  }
  return LooksLikeYamlInt(s) || LooksLikeYamlFloat(s) || LooksLikeYamlBase60(s) ||
         LooksLikeYamlTimestamp(s);
}

support::Result<FileConfig> DecodeFileConfig(const std::string& text) {
  FileConfig config;
  const YAML::Node root = YAML::Load(text);
  if (!root || root.IsNull()) return config;
  if (!root.IsMap())
    return fail("cannot read a configuration from a YAML " +
                std::string(root.IsSequence() ? "sequence" : "scalar"));
  if (const YAML::Node version = root["version"]; version && !version.IsNull()) {
    // A quoted or !!str-tagged "3" is text, not the integer the field needs.
    if (!version.IsScalar() || (version.Tag() != "?" && version.Tag() != "tag:yaml.org,2002:int")) {
      return fail("version: not an integer");
    }
    config.Version = version.as<int64_t>();
  }
  if (const YAML::Node agent = root["agent"]; agent && !agent.IsNull()) {
    if (!agent.IsMap()) return fail("agent: not a mapping");
    if (const YAML::Node token = agent["authtoken"]; token && !token.IsNull()) {
      if (!token.IsScalar()) return fail("agent.authtoken: not a text");
      config.Agent.Authtoken = token.as<std::string>();
    }
  }
  return config;
}

}  // namespace

// Creates the folder and any missing parents with `mode`.
support::Status MakeDirs(const std::string& dir, unsigned mode) {
  // A folder that cannot be inspected is treated as missing: mkdir then
  // reports why it cannot be made.
  platform::PathKind kind = platform::PathKind::missing;
  if (platform::InspectPath(dir, &kind) == 0) {
    if (kind == platform::PathKind::directory) return {};
    if (kind == platform::PathKind::other) return fail(PathError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = ParentDir(dir);
  if (parent != dir && parent != "." &&
      !(parent.size() == 1 && platform::IsPathSeparator(parent[0]))) {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (int err = platform::MakeDir(dir, mode); err != 0) {
    if (err == EEXIST && platform::InspectPath(dir, &kind) == 0 &&
        kind == platform::PathKind::directory) {
      return {};
    }
    return fail(PathError("mkdir", dir, err));
  }
  return {};
}

support::Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = -1;
  if (int err = platform::OpenForWrite(path, mode, &fd); err != 0) {
    return fail(PathError("open", path, err));
  }
  const auto give_up = [&](const char* op, int err) {
    platform::CloseFile(fd);
    platform::RemoveFile(path);
    return fail(PathError(op, path, err));
  };
  // An older leftover may carry wider permissions than a new file would.
  if (int err = platform::RestrictPermissions(fd, mode); err != 0) return give_up("chmod", err);
  if (int err = platform::WriteAll(fd, data.data(), data.size()); err != 0) {
    return give_up("write", err);
  }
  // The rename must never expose a file whose bytes are not on disk yet.
  if (int err = platform::SyncFile(fd); err != 0) return give_up("sync", err);
  if (int err = platform::CloseFile(fd); err != 0) {
    platform::RemoveFile(path);
    return fail(PathError("close", path, err));
  }
  return {};
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && !platform::IsPathSeparator(out.back())) out += platform::kPathSeparator;
  out.append(name);
  return out;
}

// The folder part of a path, "." when there is none.
std::string ParentDir(const std::string& path) {
  std::size_t slash = path.size();
  while (slash > 0 && !platform::IsPathSeparator(path[slash - 1])) --slash;
  if (slash == 0) return ".";
  std::size_t end = slash - 1;
  while (end > 0 && platform::IsPathSeparator(path[end - 1])) --end;
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

support::Result<std::string> DefaultConfigPath(const EnvLookup& env) {
  if (std::string path = EnvTrimmed(env, "QUORVANTIS_CONFIG"); !path.empty()) return path;
  const std::string base = userConfigBaseDir(env);
  if (base.empty()) return fail("LOCALAPPDATA is not set");
  return JoinPath(JoinPath(base, "quorvantis"), "quorvantis.yml");
}

support::Result<FileConfig> LoadFileConfig(const std::string& path) {
  support::Result<std::string> text = ReadFileCapped(path, kMaxConfigFileBytes);
  if (!text) return fail(std::move(text.error()));
  if (text->size() > kMaxConfigFileBytes) return fail("read " + path + ": file too large");
  return ParseFileConfig(*text);
}

support::Result<FileConfig> ParseFileConfig(const std::string& text) {
  try {
    support::Result<FileConfig> decoded = DecodeFileConfig(text);
    if (!decoded) return fail(support::wrap("parse config", std::move(decoded.error())));
    return decoded;
  } catch (const YAML::Exception& e) {
    return fail(support::wrap("parse config", support::Error(e.what())));
  }
}

support::Status ValidateFileConfig(const FileConfig* config) {
  if (config == nullptr) return fail("config is nil");
  if (config->Version != kFileConfigVersion) {
    return fail(fmt::format("{} (got {})", "config version must be 3", config->Version));
  }
  if (support::TrimSpace(config->Agent.Authtoken).empty()) {
    return fail("agent.authtoken is required");
  }
  return {};
}

support::Result<std::string> MarshalFileConfig(const FileConfig& config) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << config.Version;
  out << YAML::Key << "agent" << YAML::Value << YAML::BeginMap;
  // The emitter writes bytes that are not UTF-8 as U+FFFD: the file would
  // hold another token than the one given.
  if (!support::IsValidUTF8(config.Agent.Authtoken)) return fail("authtoken is not valid UTF-8");
  out << YAML::Key << "authtoken" << YAML::Value;
  // Control characters (a carriage return read from the file, say) do not
  // survive a plain scalar: a reader takes them for line breaks and drops or
  // folds them. Quoted, the emitter writes them as escapes.
  const bool has_control =
      std::any_of(config.Agent.Authtoken.begin(), config.Agent.Authtoken.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
  if (has_control || ResolvesToNonString(config.Agent.Authtoken)) out << YAML::DoubleQuoted;
  out << config.Agent.Authtoken;
  out << YAML::EndMap << YAML::EndMap;
  if (!out.good()) return fail(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

support::Status SaveAuthtoken(const std::string& path, const std::string& token) {
  const std::string trimmed = support::TrimSpace(token);
  if (trimmed.empty()) return fail("authtoken is empty");

  if (auto made = MakeDirs(ParentDir(path), 0700); !made) {
    return fail(support::wrap("create config dir", std::move(made.error())));
  }

  FileConfig config;
  config.Version = kFileConfigVersion;
  config.Agent.Authtoken = trimmed;
  if (support::Result<FileConfig> old = LoadFileConfig(path); old) {
    config.Version = old->Version == 0 ? kFileConfigVersion : old->Version;
  }

  support::Result<std::string> text = MarshalFileConfig(config);
  if (!text) return fail(support::wrap("marshal config", std::move(text.error())));

  const std::string temporary = path + ".tmp";
  if (auto written = WriteNewFile(temporary, *text, 0600); !written) {
    return fail(support::wrap("write config", std::move(written.error())));
  }
  if (int err = platform::MoveReplacing(temporary, path); err != 0) {
    platform::RemoveFile(temporary);
    return fail(support::wrap("save config", support::LinkError("rename", temporary, path, err)));
  }
  return {};
}

std::string AuthtokenFromFile(const EnvLookup& env) {
  support::Result<std::string> path = DefaultConfigPath(env);
  if (!path) return {};
  support::Result<FileConfig> config = LoadFileConfig(*path);
  if (!config) return {};
  return support::TrimSpace(config->Agent.Authtoken);
}

}  // namespace quorvantis::config
