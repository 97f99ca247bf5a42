/*
 * Turns RFC 3339 text into a Time and back, and renders an instant in the machine's zone. Parsing
 * moves one cursor through the text from left to right, and the helpers advance it only on a
 * match. The offset is subtracted to reach UTC seconds when parsing and added again when
 * formatting, so the text keeps the wall clock it was written with. ParseRFC3339 and FormatRFC3339
 * report failure as an error, FormatLocalDateTime as an empty string.
 */
#include "protocol/v1/time.hpp"

#include <fmt/format.h>

#include <ctime>

#include "support/platform_time.hpp"

namespace quorvantis::v1 {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Takes exactly `count` digits, so "7" fails where two are wanted, and a sign or space fails too.
// `pos` and `out` change only on success.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

support::Error BadTime(std::string_view text) {
  return support::Error(fmt::format("parsing time \"{}\" as RFC 3339: invalid time", text));
}

}  // namespace

support::Result<Time> ParseRFC3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return std::unexpected(BadTime(text));
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() checks the day against the month and leap year, so 2023-02-29 is refused. Second 60 is
  // refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::unexpected(BadTime(text));

  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // Weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, giving 250000000. Digits after the ninth are read but dropped, without rounding.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos += static_cast<int32_t>((text[pos] - '0') * scale);
      scale /= 10;
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::unexpected(BadTime(text));
  }

  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::unexpected(BadTime(text));
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::unexpected(BadTime(text));
  }
  if (pos != text.size()) return std::unexpected(BadTime(text));

  const int64_t day_count = sys_days{date}.time_since_epoch().count();
  Time t;
  // The fields are local to the written zone: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  t.unix_seconds = day_count * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

support::Result<std::string> FormatRFC3339(const Time& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t day_count = local / 86400;
  int64_t secs_of_day = local % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: local -1 gives day 0 and
  // second -1, corrected to day -1 and second 86399, which is 1969-12-31T23:59:59.
  if (secs_of_day < 0) {
    secs_of_day += 86400;
    day_count -= 1;
  }
  const std::chrono::year_month_day date{sys_days{days{day_count}}};
  const int year = static_cast<int>(date.year());
  // This is the year of the local date, so the offset alone can push an instant near either end
  // out of range.
  if (year < 0 || year > 9999) {
    return support::fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), secs_of_day / 3600, secs_of_day / 60 % 60,
                  secs_of_day % 60);
  if (t.nanos != 0) {
    // Padding to nine digits first keeps the leading zeros: 1000000 becomes "001000000", then
    // "001".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    const int32_t abs = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out +=
        fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

// Uses only unix_seconds; the fraction and the written offset play no part.
std::string FormatLocalDateTime(const Time& t) {
  const std::time_t when = static_cast<std::time_t>(t.unix_seconds);
  std::tm local{};
  if (!support::platform::LocalTime(when, &local)) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace quorvantis::v1
