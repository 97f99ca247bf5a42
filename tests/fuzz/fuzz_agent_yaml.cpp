// The agent configuration file, which the user (or anything that can write to
// their config folder) controls: any text gives a record or an error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = quorvantis::config::ParseFileConfig(text);
  if (config) {
    (void)quorvantis::config::ValidateFileConfig(&*config);
    auto written = quorvantis::config::MarshalFileConfig(*config);
    if (written) {
      auto again = quorvantis::config::ParseFileConfig(*written);
      if (!again || again->Agent.Authtoken != config->Agent.Authtoken) std::abort();
    }
  }
  return 0;
}
