// The command line: NUL-separated arguments go through the option parser
// (normalisation, positional arguments, secrets from a fixed environment and
// standard input) and then validation. Nothing is read from the process.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/parse.hpp"
#include "config/validation.hpp"

using namespace quorvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"quorvantis"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  config::ParseInputs inputs{
      .env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "LOCALAPPDATA" || std::string_view(name) == "HOME") {
          return std::string("/nonexistent-quorvantis-fuzz");
        }
        return std::nullopt;
      },
      .read_stdin = [](std::size_t) -> support::Result<std::string> { return std::string("pw"); },
      .warn = [](std::string_view) {}};
  config::ParseOutcome outcome = config::Parse(args, inputs);
  if (const auto* record = std::get_if<config::Config>(&outcome.result)) {
    (void)config::Validate(*record, [](std::string_view) {});
  }
  return 0;
}
