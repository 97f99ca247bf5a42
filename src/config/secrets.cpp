/*
 * Collects the secrets a run needs and limits how long they stay visible in the argument list. A
 * table ties each secret to its Config fields and environment variable, and applySecretSources
 * walks it, taking the first source that applies. Option parsing must already have filled Config,
 * and applyConfigFileAuthtoken must follow, since it acts on what is still blank. Input and
 * warnings go through function objects, so callers can replace standard input and standard error.
 */
#include "config/secrets.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "config/file.hpp"
#include "config/readfile.hpp"
#include "support/oserror.hpp"
#include "support/output.hpp"
#include "support/platform_file.hpp"
#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

using support::fail;

// One row per secret. The pointers to members let the same code serve all rows:
// `config.*source.value` is the field of that row in a given Config.
struct SecretSource {
  std::string_view name;
  std::string Config::*value;
  std::string Config::*file;
  bool Config::*from_stdin;
  const char* env;
};

// Row order is the order in which secrets are resolved, and so which failure is reported first; it
// is also the order of names in the standard input message.
constexpr SecretSource kSecretSources[] = {
    {"token", &Config::Token, &Config::TokenFile, &Config::TokenFromStdin, "QUORVANTIS_TOKEN"},
    {"pass", &Config::Password, &Config::PasswordFile, &Config::PasswordFromStdin,
     "QUORVANTIS_PASSWORD"},
    {"psk", &Config::PSK, &Config::PSKFile, &Config::PSKFromStdin, "QUORVANTIS_PSK"},
    {"dp-auth-token", &Config::DPAuthToken, &Config::DPAuthTokenFile, &Config::DPAuthTokenFromStdin,
     "QUORVANTIS_DP_AUTH_TOKEN"},
    {"dp-auth-secret", &Config::DPAuthSecret, &Config::DPAuthSecretFile,
     &Config::DPAuthSecretFromStdin, "QUORVANTIS_DP_AUTH_SECRET"},
};

// Standard input is read to its end by the first secret that takes it, so a second would find
// nothing. With --token-stdin and --psk-stdin both set, the message ends in "token, psk".
support::Status ensureSingleStdinSource(const Config& config) {
  std::string names;
  int count = 0;
  for (const SecretSource& source : kSecretSources) {
    if (!(config.*source.from_stdin)) continue;
    if (count++ > 0) names += ", ";
    names.append(source.name);
  }
  if (count > 1) return fail("only one --*-stdin option can be used at a time: " + names);
  return {};
}

support::Status applySecretSource(Config& config, const SecretSource& source, const EnvLookup& env,
                                  const StdinReader& read_stdin) {
  std::string& value = config.*source.value;
  // A value from the option wins outright: the file is not opened and standard input is not read.
  if (!value.empty()) return {};
  // The file comes before standard input when both are set. A chosen source that fails or is empty
  // is an error and does not fall through to the next one.
  if (const std::string& path = config.*source.file; !path.empty()) {
    support::Result<std::string> secret = ReadSecretFile(path);
    if (!secret) return fail(std::move(secret.error()));
    value = std::move(*secret);
  } else if (config.*source.from_stdin) {
    support::Result<std::string> secret = ReadSecretStdin(source.name, read_stdin);
    if (!secret) return fail(std::move(secret.error()));
    value = std::move(*secret);
  } else {
    // Reached only if neither a file nor standard input was asked for. An unset variable leaves
    // the value empty without an error; whether that matters is decided later.
    value = EnvTrimmed(env, source.env);
  }
  return {};
}

}  // namespace

StdinReader ProcessStdin() {
  return [](std::size_t max_bytes) -> support::Result<std::string> {
    std::string data;
    char buffer[8192];
    while (data.size() < max_bytes) {
      // Asks for no more than the remaining allowance, so the result cannot exceed `max_bytes`
      // even when more input is waiting.
      const std::size_t want = std::min(sizeof buffer, max_bytes - data.size());
      std::size_t n = 0;
      const int stdin_fd = support::platform::StdinDescriptor();
      if (int err = support::platform::ReadSome(stdin_fd, buffer, want, &n); err != 0) {
        return fail(support::PathError("read", "/dev/stdin", err));
      }
      if (n == 0) break;
      data.append(buffer, n);
    }
    return data;
  };
}

WarningSink ProcessStderr() {
  return [](std::string_view text) { support::write_stderr(text); };
}

support::Result<std::string> ReadSecretFile(const std::string& path) {
  support::Result<std::string> data = ReadFileCapped(path, kMaxRawSecretFileBytes);
  if (!data) return fail(support::wrap("read secret file", std::move(data.error())));
  std::string secret = support::TrimSpace(*data);
  if (secret.empty()) return fail("secret file is empty");
  // The first test bounds the trimmed secret, so 65536 characters plus a newline still pass. The
  // second catches a file beyond the raw cap, of which only the beginning was read and whose
  // trimmed text may be cut short.
  if (secret.size() > kMaxSecretBytes || data->size() > kMaxRawSecretFileBytes) {
    return fail("secret file is too large");
  }
  return secret;
}

support::Result<std::string> ReadSecretStdin(std::string_view name, const StdinReader& read) {
  // One byte more than allowed is requested, which tells input of exactly the limit from longer
  // input.
  support::Result<std::string> data = read(kMaxSecretBytes + 1);
  if (!data) {
    return fail(support::wrap(fmt::format("read {} from stdin", name), std::move(data.error())));
  }
  // Measured before trimming, unlike the file case: 65536 characters plus a newline are 65537
  // bytes and are refused here.
  if (data->size() > kMaxSecretBytes) return fail(fmt::format("{} from stdin is too large", name));
  std::string secret = support::TrimSpace(*data);
  if (secret.empty()) return fail(fmt::format("{} from stdin is empty", name));
  return secret;
}

support::Status applySecretSources(Config& config, const EnvLookup& env,
                                   const StdinReader& read_stdin) {
  // Comes before the loop so that a conflict is reported without any file or standard input having
  // been read.
  if (auto single = ensureSingleStdinSource(config); !single) return single;
  for (const SecretSource& source : kSecretSources) {
    if (auto applied = applySecretSource(config, source, env, read_stdin); !applied) return applied;
  }
  return {};
}

void clearSensitiveArgs(std::vector<std::string>& args, const SecretFlagsWritten& written) {
  const std::pair<bool, std::string_view> options[] = {
      {written.token, "token"},
      {written.pass, "pass"},
      {written.psk, "psk"},
      {written.dpAuthToken, "dp-auth-token"},
      {written.dp_auth_secret, "dp-auth-secret"},
  };
  for (const auto& [was_written, name] : options) {
    if (!was_written) continue;
    for (const std::string& form : {"-" + std::string(name), "--" + std::string(name)}) {
      const std::string with_equals = form + "=";
      // Starts at 1 to leave the program name alone. Matching needs the exact form or the form
      // plus "=", so "-token-file" is not taken for "-token".
      for (std::size_t i = 1; i < args.size(); ++i) {
        std::string& arg = args[i];
        if (arg == form) {
          if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
            args[i + 1].clear();
          }
        } else if (arg.compare(0, with_equals.size(), with_equals) == 0) {
          // Keeps the option and drops its value: "-token=abc" becomes "-token=". The argument
          // count stays the same, so indexes into the list remain valid.
          arg = with_equals;
        }
      }
    }
  }
}

void warnOnSensitiveFlagUsage(const Config& config, const WarningSink& warn) {
  const std::tuple<bool, const std::string*, std::string_view> rows[] = {
      {config.TokenFlagProvided, &config.Token, "--token"},
      {config.PasswordFlagProvided, &config.Password, "--pass"},
      {config.PSKFlagProvided, &config.PSK, "--psk"},
      {config.DPAuthTokenFlagProvided, &config.DPAuthToken, "--dp-auth-token"},
      {config.DPAuthSecretFlagProvided, &config.DPAuthSecret, "--dp-auth-secret"},
  };
  for (const auto& [provided, value, option] : rows) {
    // Needs both the written option and a non-blank value at the time of the call, which is why
    // Validate passes the finished Config.
    if (provided && !support::TrimSpace(*value).empty()) {
      warn(fmt::format("⚠️  {} was provided via CLI and may be visible in process listings\n",
                       option));
    }
  }
}

// A token already present ends the matter. Without a login the saved token is used, and its origin
// is recorded in TokenFromConfigFile. With a login the saved token is never used, and the warning
// appears only if a password is set, --token was not written and a saved token exists.
void applyConfigFileAuthtoken(Config& config, const EnvLookup& env, const WarningSink& warn) {
  if (!support::TrimSpace(config.Token).empty()) return;
  if (support::TrimSpace(config.Login).empty()) {
    std::string saved = AuthtokenFromFile(env);
    if (!saved.empty()) {
      config.Token = std::move(saved);
      config.TokenFromConfigFile = true;
    }
    return;
  }
  if (!support::TrimSpace(config.Password).empty() && !config.TokenFlagProvided &&
      !AuthtokenFromFile(env).empty()) {
    warn("⚠️  quorvantis.yml authtoken ignored; using --login credentials\n");
  }
}

}  // namespace quorvantis::config
