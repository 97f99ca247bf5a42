// Addresses from the relay and the command line: the strict reader and the
// plain splitter must agree, and an accepted address must print back the
// same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/hostport.hpp"
#include "support/strings.hpp"

using namespace quorvantis::support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = SplitHostPort(text);
  auto strict = ParseHostPort(text);
  if (strict) {
    // Whatever the strict reader takes, the splitter takes with the same host.
    if (!split || split->host != strict->host) std::abort();
    for (char c : strict->host) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') std::abort();
    }
    auto again = ParseHostPort(JoinHostPort(strict->host, strict->port_text()));
    if (!again || again->host != strict->host || again->port != strict->port) std::abort();
  } else if (HasControl(strict.error().message())) {
    std::abort();  // refusals are printed: they must be safe for a terminal
  }
  if (HasControl(EscapeControl(text))) std::abort();
  return 0;
}
