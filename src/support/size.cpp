/*
 * Narrows signed 64-bit counts to unsigned 16-bit or 32-bit values and fails instead of wrapping.
 */
#include "support/size.hpp"

#include <fmt/format.h>

#include <limits>

namespace quorvantis::support {

Result<uint16_t> ToUint16Size(int64_t n) {
  // The comparison is made in 64 bits before the cast: 65535 passes, while 65536, which would wrap
  // to 0, fails.
  if (n < 0 || n > std::numeric_limits<uint16_t>::max()) {
    return fail(fmt::format("value exceeds {} range: {}", "uint16", n));
  }
  return static_cast<uint16_t>(n);
}

Result<uint32_t> ToUint32Size(int64_t n) {
  if (n < 0 || n > std::numeric_limits<uint32_t>::max()) {
    return fail(fmt::format("value exceeds {} range: {}", "uint32", n));
  }
  return static_cast<uint32_t>(n);
}

}  // namespace quorvantis::support
