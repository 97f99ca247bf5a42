#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::v1 {

// An instant as the relay writes it: whole seconds since the Unix epoch (UTC),
// a fraction in nanoseconds and the zone offset the text carried. The zero
// value is year 1, January 1, 00:00:00 UTC, which is also what a missing time
// field decodes to.
struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds{kZeroUnixSeconds};
  int32_t nanos{0};           // 0..999999999
  int32_t offset_seconds{0};  // east of UTC, as written ("Z" is 0)

  // Same instant and same written offset.
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); the fraction is
// optional. Out-of-range fields are refused.
support::Result<Time> ParseRFC3339(std::string_view text);

// RFC 3339 with the shortest fraction that keeps the value and the written
// offset ("Z" for a zero offset). Years outside 0..9999 cannot be written.
support::Result<std::string> FormatRFC3339(const Time& t);

// The instant in the machine's local zone as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalDateTime(const Time& t);

}  // namespace quorvantis::v1
