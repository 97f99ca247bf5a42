#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "support/error.hpp"

namespace quorvantis::config {

// Largest secret accepted from a file (after trimming) or standard input.
inline constexpr std::size_t kMaxSecretBytes = 65536;

// Reads standard input until its end, but never more than `max_bytes`.
using StdinReader = std::function<support::Result<std::string>(std::size_t max_bytes)>;
StdinReader ProcessStdin();

// Writes one warning text to standard error (or a test's buffer).
using WarningSink = std::function<void(std::string_view)>;
WarningSink ProcessStderr();

support::Result<std::string> ReadSecretFile(const std::string& path);
support::Result<std::string> ReadSecretStdin(std::string_view name, const StdinReader& read);

// Fills token, password, PSK, data-plane auth token and secret, each from
// the option, else its file, else standard input, else the environment.
support::Status applySecretSources(Config& config, const EnvLookup& env,
                                   const StdinReader& read_stdin);

// Blanks the values of the secret options that were written, in the
// program's own argument list.
struct SecretFlagsWritten {
  bool token{false};
  bool pass{false};
  bool psk{false};
  bool dpAuthToken{false};
  bool dp_auth_secret{false};
};
void clearSensitiveArgs(std::vector<std::string>& args, const SecretFlagsWritten& written);

// "⚠️  --token was provided via CLI and may be visible in process listings"
// for each secret given on the command line.
void warnOnSensitiveFlagUsage(const Config& config, const WarningSink& warn);

// Uses the saved agent token when no token was given and no login is used.
void applyConfigFileAuthtoken(Config& config, const EnvLookup& env, const WarningSink& warn);

}  // namespace quorvantis::config
