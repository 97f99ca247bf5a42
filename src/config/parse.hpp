#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "config/secrets.hpp"
#include "support/error.hpp"

namespace quorvantis::config {

// The fallback server URL when neither the build nor the environment names one.
inline constexpr std::string_view kFallbackServerURL = "https://relay.quorvantis.net";

// Replaces the fallback default server URL when `url`, trimmed, is not empty
// (the untrimmed value is kept).
void SetDefaultServerURL(std::string_view url);
std::string DefaultServerURL();

// What Parse reads besides the argument list; the process's own by default.
struct ParseInputs {
  EnvLookup env = ProcessEnvironment();
  StdinReader read_stdin = ProcessStdin();
  WarningSink warn = ProcessStderr();
};

// A place in the original argument list that held a secret value: the
// argument's index and the offset where the value starts.
struct ArgSpan {
  std::size_t index;
  std::size_t offset;
};

// The option parser ended the run: help (status 0) or a bad option
// (status 2); `text` goes to standard error as it is.
struct ParserExit {
  int status;
  std::string text;
};

struct ParseOutcome {
  std::variant<Config, ParserExit, support::Error> result;
  // Where secret option values sat in the argument list as first given,
  // so the caller can also scrub the process's own copy of it.
  std::vector<ArgSpan> secret_values;

  bool ok() const { return std::holds_alternative<Config>(result); }
};

// Builds the record from the argument list (program name first), which it
// rewrites: options move ahead of positional arguments, two leading dashes
// become one, and the values of secret options are blanked.
ParseOutcome Parse(std::vector<std::string>& args, const ParseInputs& inputs = {});

}  // namespace quorvantis::config
