/*
 * Turns the argument list and the environment into a Config, an exit request or an error, and
 * leaves it to the caller to act on the result. Parse normalises the list, lets FlagSet write into
 * a half-built Config and some local variables, notes where secret values sat and blanks them,
 * then fills the gaps from positional arguments, secret sources and the saved token. Later steps
 * read what earlier ones stored, so their order decides which source wins. The default server URL
 * is the state shared between calls, and a mutex guards it.
 */
#include "config/parse.hpp"

#include <charconv>
#include <mutex>

#include "config/args.hpp"
#include "config/flagset.hpp"
#include "support/duration.hpp"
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
  // Used for failures after option parsing. `outcome` is captured by reference, so the secret
  // positions gathered so far travel back with the error.
  const auto error = [&](support::Error e) {
    outcome.result = std::move(e);
    return std::move(outcome);
  };

  // Copied before normalizeArgs rewrites `args` in place; the secret positions reported later
  // refer to this first form. `origins` gives, for an index in the rewritten list, the index in
  // this one.
  const std::vector<std::string> as_given = args;
  std::vector<std::size_t> origins;
  normalizeArgs(args, &origins);

  Config config;
  // Three layers, weakest first: the default, then a non-blank environment value, then --server,
  // which writes to the same field during flags.Parse. Setting the field before registration also
  // makes the usage listing show the value in effect.
  config.ServerURL = DefaultServerURL();
  if (std::optional<std::string> env_url = inputs.env("QUORVANTIS_SERVER_URL");
      env_url && !support::TrimSpace(*env_url).empty()) {
    config.ServerURL = *env_url;
  }

  // Durations stay text until parsing is over, so the listing shows defaults such as "30s" and a
  // bad value gets an error that names its option.
  std::string ping_interval = "30s", ping_timeout = "10s", smux_interval = "25s",
              smux_timeout = "60s", watch_interval = "10s";
  int64_t backoff_initial = 1, backoff_max = 30;

  // FlagSet keeps raw pointers to these targets, so `config` and the locals above must stay alive
  // and in place until Parse and Usage have run.
  FlagSet flags;
  flags.String("login", &config.Login, "Login for server authentication");
  flags.String("pass", &config.Password, "Password for server authentication");
  flags.String("token", &config.Token, "Bearer JWT to authorize API calls");
  flags.String("pass-file", &config.PasswordFile, "Read password from file");
  flags.String("token-file", &config.TokenFile, "Read bearer token from file");
  flags.Bool("pass-stdin", &config.PasswordFromStdin, "Read password from stdin");
  flags.Bool("token-stdin", &config.TokenFromStdin, "Read bearer token from stdin");
  flags.String("server", &config.ServerURL, "Server URL");
  flags.Bool("allow-insecure-http", &config.AllowInsecureHTTP,
             "Allow non-local HTTP server URL (unsafe)");
  flags.String("local", &config.TargetAddr, "Target address to tunnel");
  flags.String("protocol", &config.Protocol, "Protocol (http, https, tcp)");
  flags.String("dp", &config.DataPlane, "Data-plane transport (ws|quic|dtls)");
  flags.String("user", &config.UserID, "User ID");
  flags.Int("backoff-initial", &backoff_initial, "Initial reconnect backoff seconds");
  flags.Int("backoff-max", &backoff_max, "Max reconnect backoff seconds");
  flags.String("udp-listen", &config.UDPListen,
               "Advanced reverse UDP mode: local UDP listen address (e.g. :5353); requires "
               "-udp-dst");
  flags.String("udp-dst", &config.UDPDst,
               "Advanced reverse UDP mode: server-side UDP destination (e.g. 127.0.0.1:53); "
               "requires -udp-listen");
  flags.String("ping-interval", &ping_interval, "WebSocket ping interval");
  flags.String("ping-timeout", &ping_timeout, "WebSocket ping write deadline");
  flags.String("smux-keepalive-interval", &smux_interval, "smux keepalive interval");
  flags.String("smux-keepalive-timeout", &smux_timeout, "smux keepalive timeout");
  flags.String("watch-interval", &watch_interval,
               "HTTP poll interval after WS subscription (fallback monitoring)");
  flags.Bool("watch", &config.WatchWS, "Watch tunnel updates over WebSocket (runs until closed)");
  flags.Bool("encrypt", &config.Encrypt, "Enable client-side stream encryption (PSK)");
  flags.String("psk", &config.PSK, "Pre-shared key for encryption");
  flags.String("psk-file", &config.PSKFile, "Read PSK from file");
  flags.Bool("psk-stdin", &config.PSKFromStdin, "Read PSK from stdin");
  flags.String("dp-auth-token", &config.DPAuthToken, "Precomputed data-plane auth token (hex)");
  flags.String("dp-auth-secret", &config.DPAuthSecret,
               "Secret for computing data-plane auth token (HMAC-SHA256 over tunnel_id)");
  flags.String("dp-auth-token-file", &config.DPAuthTokenFile,
               "Read data-plane auth token from file");
  flags.String("dp-auth-secret-file", &config.DPAuthSecretFile,
               "Read data-plane auth secret from file");
  flags.Bool("dp-auth-token-stdin", &config.DPAuthTokenFromStdin,
             "Read data-plane auth token from stdin");
  flags.Bool("dp-auth-secret-stdin", &config.DPAuthSecretFromStdin,
             "Read data-plane auth secret from stdin");
  flags.Int("quic-port", &config.QUICPort, "Server QUIC port for UDP data-plane");
  flags.Int("dtls-port", &config.DTLSPort, "Server DTLS port for UDP data-plane");

  const std::string program = args.empty() ? std::string("quorvantis") : args[0];
  // FlagSet expects the list without the program name. The conditional start keeps the range valid
  // when `args` is empty.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  FlagSet::Result parsed = flags.Parse(rest);

  // Secret values are located before anything can fail, so the caller can
  // scrub them on every path.
  for (const FlagSet::ValueSource& value : parsed.values) {
    if (!IsSecretOption(value.name)) continue;
    // `rest` lacks the program name, so its index 0 is index 1 in `args` and `origins`.
    const std::size_t normalized_index = value.arg_index + 1;
    if (normalized_index >= origins.size()) continue;
    // A value of its own argument is wiped whole. An inline value is a
    // suffix of the argument as given (normalisation only ever drops one
    // leading dash), so its offset there follows from the lengths.
    const std::string& given = as_given[origins[normalized_index]];
    std::size_t offset = 0;
    if (value.offset > 0) {
      // For "--token=abc", normalised to "-token=abc", the offset is 7 and the value length 10 - 7
      // = 3; in the 11 characters as given, the value then starts at 11 - 3 = 8.
      const std::size_t value_length = rest[value.arg_index].size() - value.offset;
      // Without this test the unsigned subtraction below could wrap to a huge offset.
      if (value_length > given.size()) continue;
      offset = given.size() - value_length;
    }
    outcome.secret_values.push_back(ArgSpan{origins[normalized_index], offset});
  }

  // Help and parse errors return here, before files, standard input or the saved token are
  // consulted, so asking for help never waits for input.
  if (parsed.status == FlagSet::Result::Status::help) {
    outcome.result = ParserExit{0, flags.Usage(program)};
    return outcome;
  }
  if (parsed.status == FlagSet::Result::Status::error) {
    outcome.result = ParserExit{2, parsed.error + "\n" + flags.Usage(program)};
    return outcome;
  }

  // Must run before the blanking, which needs to know which secret options were written. The
  // values themselves are already held in `config`, so clearing the arguments loses nothing.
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

  // Checked before use, so the step below sees only positionals that passed. It is also told
  // whether --local and --protocol were written.
  if (auto valid = validatePositionalArgs(parsed.positionals); !valid) {
    return error(std::move(valid.error()));
  }
  processPositionalArgs(parsed.positionals, config.Protocol, config.TargetAddr, overrides.local,
                        overrides.protocol);

  const std::pair<const std::string*, Duration*> durations[] = {
      {&ping_interval, &config.PingInterval},
      {&ping_timeout, &config.PingTimeout},
      {&smux_interval, &config.SmuxInterval},
      {&smux_timeout, &config.SmuxTimeout},
      {&watch_interval, &config.WatchInterval}};
  // Runs parallel to `durations`: entry i names the option whose text is entry i there. A new
  // duration must be added to both at the same position.
  const char* const duration_options[] = {"--ping-interval", "--ping-timeout",
                                          "--smux-keepalive-interval", "--smux-keepalive-timeout",
                                          "--watch-interval"};
  for (std::size_t i = 0; i < std::size(durations); ++i) {
    support::Result<std::chrono::nanoseconds> d = support::ParseDuration(*durations[i].first);
    if (!d) {
      return error(
          support::wrap(std::string("invalid ") + duration_options[i], std::move(d.error())));
    }
    *durations[i].second = *d;
  }

  // Seconds beyond what a duration can hold saturate instead of wrapping.
  const auto seconds = [](int64_t n) {
    // The quotient is 9223372036, the largest count of whole seconds whose nanoseconds fit in 64
    // bits; 9223372037 already becomes Duration::max().
    constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
    if (n > kMaxSeconds) return Duration::max();
    if (n < -kMaxSeconds) return Duration::min();
    return Duration(std::chrono::seconds(n));
  };
  config.BackoffInitial = seconds(backoff_initial);
  config.BackoffMax = seconds(backoff_max);

  // A floor, not an error: "200ms", "0s" and negative values all become one second, which keeps
  // the polling from running without a pause.
  if (config.WatchInterval < std::chrono::seconds(1))
    config.WatchInterval = std::chrono::seconds(1);

  // Has to come before applyConfigFileAuthtoken, which falls back to the saved token only if no
  // token was found here and looks at the password as well.
  if (auto secrets = applySecretSources(config, inputs.env, inputs.read_stdin); !secrets) {
    return error(std::move(secrets.error()));
  }

  // Runs after option parsing, so a valid port in the environment replaces the one from
  // --quic-port or --dtls-port; an ignored one leaves it.
  ApplyPortFromEnv(inputs.env, "QUORVANTIS_QUIC_PORT", config.QUICPort);
  ApplyPortFromEnv(inputs.env, "QUORVANTIS_DTLS_PORT", config.DTLSPort);

  applyConfigFileAuthtoken(config, inputs.env, inputs.warn);

  // Done last, once options and positionals have had their say, so " HTTP " ends up as "http".
  // validateProtocolFlag lowers the case but does not trim, and relies on this.
  config.Protocol = support::ToLower(support::TrimSpace(config.Protocol));
  outcome.result = std::move(config);
  return outcome;
}

}  // namespace quorvantis::config
