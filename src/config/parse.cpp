#include "config/parse.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>

#include "config/args.hpp"
#include "config/flagset.hpp"
#include "config/options.hpp"
#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

// A function-local static is built on first use, so the lock also works when it is needed during
// the static initialisation of another source file.
std::mutex& DefaultMutex() {
  static std::mutex m;
  return m;
}

// Callers must hold DefaultMutex for as long as they use the reference, since SetDefaultServerURL
// may replace the string.
std::string& DefaultServerURLStorage() {
  static std::string url(kFallbackServerURL);
  return url;
}

// Names are compared without dashes, as FlagSet records them. The -file and -stdin variants are
// left out because their values are a path or a switch, not the secret itself.
bool IsSecretOption(std::string_view name) {
  return name == "token" || name == "pass" || name == "psk" || name == "dp-auth-token" ||
         name == "dp-auth-secret";
}

// A decimal port from the environment, 1 to 65535; anything else is ignored.
void ApplyPortFromEnv(const EnvLookup& env, const char* name, int64_t& port) {
  const std::string trimmed = EnvTrimmed(env, name);
  // The view points into `trimmed`, which therefore has to stay a named local until parsing is
  // done.
  std::string_view text = trimmed;
  // A decimal integer may carry a plus sign ("+9443"); from_chars takes only minus.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Covers an unset or blank variable as well as a lone "+"; the port keeps the value it had.
  if (text.empty()) return;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: `ec` catches text without digits and overflow, while the end pointer
  // catches trailing text, so "9443x" is ignored and not read as 9443.
  if (ec != std::errc() || end != text.data() + text.size()) return;
  if (value < 1 || value > 65535) return;
  port = value;
}

// The record with its defaults, the server default beaten by a non-blank
// QUORVANTIS_SERVER_URL (taken untrimmed).
Config new_record(const EnvLookup& env) {
  Config config;
  config.ServerURL = DefaultServerURL();
  if (std::optional<std::string> env_url = env("QUORVANTIS_SERVER_URL");
      env_url && !support::TrimSpace(*env_url).empty()) {
    config.ServerURL = *env_url;
  }
  return config;
}

// Where the parsed secret values sit in the argument list as first given.
std::vector<ArgSpan> locate_secret_values(const FlagSet::Result& parsed,
                                          const std::vector<std::string>& rest,
                                          const std::vector<std::string>& as_given,
                                          const std::vector<std::size_t>& origins) {
  std::vector<ArgSpan> spans;
  for (const FlagSet::ValueSource& value : parsed.values) {
    if (!IsSecretOption(value.name)) continue;
    const std::size_t normalized_index = value.arg_index + 1;
    if (normalized_index >= origins.size()) continue;
    // A value of its own argument is wiped whole. An inline value is a
    // suffix of the argument as given (normalisation only ever drops one
    // leading dash), so its offset there follows from the lengths.
    const std::string& given = as_given[origins[normalized_index]];
    std::size_t offset = 0;
    if (value.offset > 0) {
      const std::size_t value_length = rest[value.arg_index].size() - value.offset;
      if (value_length > given.size()) continue;
      offset = given.size() - value_length;
    }
    spans.push_back(ArgSpan{origins[normalized_index], offset});
  }
  return spans;
}

// Help (status 0) or a bad option (status 2, the message before the listing).
std::optional<ParserExit> parser_exit(const FlagSet::Result& parsed, const FlagSet& flags,
                                      const std::string& program) {
  switch (parsed.status) {
    case FlagSet::Result::Status::help:
      return ParserExit{0, flags.Usage(program)};
    case FlagSet::Result::Status::error:
      return ParserExit{2, parsed.error + "\n" + flags.Usage(program)};
    case FlagSet::Result::Status::ok:
      break;
  }
  return std::nullopt;
}

// Notes which options were written, blanks the secret values in `args` and
// returns what it found.
FlagOverrides note_written_options(Config& config, std::vector<std::string>& args) {
  const FlagOverrides overrides = detectFlagOverrides(args);
  clearSensitiveArgs(args, SecretFlagsWritten{overrides.token, overrides.pass, overrides.psk,
                                              overrides.dpAuthToken, overrides.dp_auth_secret});
  config.ServerFlagProvided = overrides.server;
  config.LoginFlagProvided = overrides.login;
  config.TokenFlagProvided = overrides.token;
  config.PasswordFlagProvided = overrides.pass;
  config.PSKFlagProvided = overrides.psk;
  config.DPAuthTokenFlagProvided = overrides.dpAuthToken;
  config.DPAuthSecretFlagProvided = overrides.dp_auth_secret;
  return overrides;
}

// A decimal port from the environment beats the option.
void apply_ports_from_env(Config& config, const EnvLookup& env) {
  ApplyPortFromEnv(env, "QUORVANTIS_QUIC_PORT", config.QUICPort);
  ApplyPortFromEnv(env, "QUORVANTIS_DTLS_PORT", config.DTLSPort);
}

// Everything after a successful option parse, in order: the written options,
// the positional arguments, the converted values, the secrets, the ports
// from the environment, the saved agent token, the protocol's spelling.
support::Status fill_record(Config& config, const RawOptionValues& raw,
                            std::vector<std::string>& args,
                            const std::vector<std::string>& positionals,
                            const ParseInputs& inputs) {
  const FlagOverrides overrides = note_written_options(config, args);
  if (support::Status valid = validatePositionalArgs(positionals); !valid) return valid;
  processPositionalArgs(positionals, config.Protocol, config.TargetAddr, overrides.local,
                        overrides.protocol);
  if (support::Status stored = raw.store(config); !stored) return stored;
  config.WatchInterval = std::max<Duration>(config.WatchInterval, std::chrono::seconds(1));
  if (support::Status secrets = applySecretSources(config, inputs.env, inputs.read_stdin);
      !secrets) {
    return secrets;
  }
  apply_ports_from_env(config, inputs.env);
  applyConfigFileAuthtoken(config, inputs.env, inputs.warn);
  config.Protocol = support::ToLower(support::TrimSpace(config.Protocol));
  return {};
}

}  // namespace

void SetDefaultServerURL(std::string_view url) {
  if (support::TrimSpace(url).empty()) return;
  std::lock_guard lock(DefaultMutex());
  DefaultServerURLStorage() = std::string(url);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// SetDefaultServerURL.
std::string DefaultServerURL() {
  std::lock_guard lock(DefaultMutex());
  return DefaultServerURLStorage();
}

ParseOutcome Parse(std::vector<std::string>& args, const ParseInputs& inputs) {
  ParseOutcome outcome;
  const std::vector<std::string> as_given = args;
  std::vector<std::size_t> origins;
  normalizeArgs(args, &origins);

  Config config = new_record(inputs.env);
  RawOptionValues raw(config);
  FlagSet flags;
  RegisterOptions(flags, config, raw);
  const std::string program = args.empty() ? std::string("quorvantis") : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const FlagSet::Result parsed = flags.Parse(rest);
  // Located before anything can fail, so the caller can scrub them on every path.
  outcome.secret_values = locate_secret_values(parsed, rest, as_given, origins);

  if (std::optional<ParserExit> exit = parser_exit(parsed, flags, program)) {
    outcome.result = std::move(*exit);
  } else if (support::Status filled = fill_record(config, raw, args, parsed.positionals, inputs);
             !filled) {
    outcome.result = std::move(filled.error());
  } else {
    outcome.result = std::move(config);
  }
  return outcome;
}

}  // namespace quorvantis::config
