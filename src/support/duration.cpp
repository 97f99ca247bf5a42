/*
 * Parses duration text into signed nanoseconds. ParseDuration() takes off the sign, then reads
 * number and unit pairs and adds each to an unsigned total. The sign is applied last, because the
 * negative range reaches one further than the positive one. Failures come back as errors that
 * quote the whole input.
 */
#include "support/duration.hpp"

#include <cstdint>
#include <optional>

#include "support/strings.hpp"

namespace quorvantis::support {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

std::optional<uint64_t> UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return uint64_t{60} * 1'000'000'000;
  if (unit == "h") return uint64_t{3600} * 1'000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return fail("time: invalid duration " + Quote(text)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit. The sign is already gone, so "-0" passes too, while
  // "00" fails for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return invalid();

    // Whole part; more digits than fit is an overflow, not a rounding.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so the product plus a digit stays near 2^63 and cannot wrap in
      // 64 bits.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: extra digits beyond 64-bit precision are dropped.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Continues instead of breaking, so that j still passes the surplus digits and they are
        // removed with the rest.
        if (saturated) continue;
        if (fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      has_fraction = j > 0;
      s.remove_prefix(j);
    }
    // Refuses a lone point as in ".s"; "1.s" and ".5s" both pass.
    if (!has_whole && !has_fraction) return invalid();

    // The unit runs to the next digit or point, so "2h45m" yields "h" here and leaves "45m" for
    // the next round.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return fail("time: missing unit in duration " + Quote(text));
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const std::optional<uint64_t> unit = UnitNanoseconds(unit_text);
    if (!unit) {
      return fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text));
    }

    if (whole > kLimit / *unit) return invalid();
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      // For "1.5h", fraction is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 to the whole
      // hour's 3.6e12. The cast truncates: "1.5ns" gives 1.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  if (negative) {
    // total <= 2^63 here; 2^63 itself is the most negative value.
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  // 2^63 fits only with a minus sign: "-9223372036854775808ns" is accepted, the same text without
  // the sign is refused.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quorvantis::support
