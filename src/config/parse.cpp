#include "config/parse.hpp"

#include <charconv>
#include <mutex>

#include "config/args.hpp"
#include "config/flagset.hpp"
#include "config/options.hpp"
#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

std::mutex& DefaultMutex() {
  static std::mutex m;
  return m;
}

std::string& DefaultServerURLStorage() {
  static std::string url(kFallbackServerURL);
  return url;
}

bool IsSecretOption(std::string_view name) {
  return name == "token" || name == "pass" || name == "psk" || name == "dp-auth-token" ||
         name == "dp-auth-secret";
}

// A decimal port from the environment, 1 to 65535; anything else is ignored.
void ApplyPortFromEnv(const EnvLookup& env, const char* name, int64_t& port) {
  const std::string trimmed = EnvTrimmed(env, name);
  std::string_view text = trimmed;
  // A decimal integer may carry a plus sign ("+9443"); from_chars takes only minus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return;
  if (value < 1 || value > 65535) return;
  port = value;
}

}  // namespace

void SetDefaultServerURL(std::string_view url) {
  if (support::TrimSpace(url).empty()) return;
  std::lock_guard lock(DefaultMutex());
  DefaultServerURLStorage() = std::string(url);
}

std::string DefaultServerURL() {
  std::lock_guard lock(DefaultMutex());
  return DefaultServerURLStorage();
}

ParseOutcome Parse(std::vector<std::string>& args, const ParseInputs& inputs) {
  ParseOutcome outcome;
  const auto error = [&](support::Error e) {
    outcome.result = std::move(e);
    return std::move(outcome);
  };

  const std::vector<std::string> as_given = args;
  std::vector<std::size_t> origins;
  normalizeArgs(args, &origins);

  Config config;
  config.ServerURL = DefaultServerURL();
  if (std::optional<std::string> env_url = inputs.env("QUORVANTIS_SERVER_URL");
      env_url && !support::TrimSpace(*env_url).empty()) {
    config.ServerURL = *env_url;
  }

  RawOptionValues raw(config);
  FlagSet flags;
  RegisterOptions(flags, config, raw);

  const std::string program = args.empty() ? std::string("quorvantis") : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  FlagSet::Result parsed = flags.Parse(rest);

  // Secret values are located before anything can fail, so the caller can
  // scrub them on every path.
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
    outcome.secret_values.push_back(ArgSpan{origins[normalized_index], offset});
  }

  if (parsed.status == FlagSet::Result::Status::help) {
    outcome.result = ParserExit{0, flags.Usage(program)};
    return outcome;
  }
  if (parsed.status == FlagSet::Result::Status::error) {
    outcome.result = ParserExit{2, parsed.error + "\n" + flags.Usage(program)};
    return outcome;
  }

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

  if (auto valid = validatePositionalArgs(parsed.positionals); !valid) {
    return error(std::move(valid.error()));
  }
  processPositionalArgs(parsed.positionals, config.Protocol, config.TargetAddr, overrides.local,
                        overrides.protocol);

  if (auto stored = raw.store(config); !stored) return error(std::move(stored.error()));

  if (config.WatchInterval < std::chrono::seconds(1))
    config.WatchInterval = std::chrono::seconds(1);

  if (auto secrets = applySecretSources(config, inputs.env, inputs.read_stdin); !secrets) {
    return error(std::move(secrets.error()));
  }

  ApplyPortFromEnv(inputs.env, "QUORVANTIS_QUIC_PORT", config.QUICPort);
  ApplyPortFromEnv(inputs.env, "QUORVANTIS_DTLS_PORT", config.DTLSPort);

  applyConfigFileAuthtoken(config, inputs.env, inputs.warn);

  config.Protocol = support::ToLower(support::TrimSpace(config.Protocol));
  outcome.result = std::move(config);
  return outcome;
}

}  // namespace quorvantis::config
