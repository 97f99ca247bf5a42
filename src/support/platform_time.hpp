#pragma once

#include <ctime>

namespace quorvantis::support::platform {

// The local calendar time of `when` into `out`, thread-safe (localtime_r, or
// localtime_s on Windows, which has no localtime_r). False when `when` cannot
// be represented.
bool LocalTime(std::time_t when, std::tm* out);
// The same in UTC.
bool UTCTime(std::time_t when, std::tm* out);

}  // namespace quorvantis::support::platform
