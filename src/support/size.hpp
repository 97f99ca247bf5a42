#pragma once

#include <cstdint>

#include "support/error.hpp"

namespace quorvantis::support {

// A count as an unsigned length field; negative or too large counts fail
// with "value exceeds uint16 range: " (or uint32) and the count.
Result<uint16_t> ToUint16Size(int64_t n);
Result<uint32_t> ToUint32Size(int64_t n);

}  // namespace quorvantis::support
