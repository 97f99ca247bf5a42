#pragma once

#include <chrono>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

// Reads a duration such as "300ms", "-1.5h" or "2h45m": an optional sign,
// then one or more decimal numbers, each with an optional fraction and a
// unit among ns, us, µs (U+00B5 or U+03BC), ms, s, m and h. "0" alone is
// zero. Values beyond the signed 64-bit nanosecond range are refused.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quorvantis::support
