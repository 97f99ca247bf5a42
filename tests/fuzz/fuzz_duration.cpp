// The duration reader behind every time option: no crash, no overflow (UBSan),
// and an accepted text reads the same twice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = quorvantis::support::ParseDuration(text);
  auto second = quorvantis::support::ParseDuration(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && *first != *second) std::abort();
  return 0;
}
