#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

// The process-wide logger: every line goes to standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS " and written whole even when several
// threads log at once.
void log_line(std::string_view text);

// What a line is about, for its JSON form: each field that is not empty
// becomes a member of its own ("tunnel_id", "target", "error"). The human
// form is the text alone, so a field must also be said in the text.
struct LogFields {
  std::string_view tunnel_id{};
  std::string_view target{};
  std::string_view error{};
};
void log_line(std::string_view text, const LogFields& fields);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void logf(const LogFields& fields, fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...), fields);
}

// True when LOG_LEVEL, trimmed and lower-cased, contains "debug". Read once.
bool debug_enabled();

// "[DEBUG] " lines; nothing is formatted when debug logging is off.
template <class... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (!debug_enabled()) return;
  log_line("[DEBUG] " + fmt::format(format, std::forward<Args>(args)...));
}

// Local time as "YYYY/MM/DD HH:MM:SS" (exposed for tests).
std::string log_timestamp();

// How lines are written: as they are, after the local time (human), or as
// one JSON object each (json): {"ts","level","msg"} and "tunnel" for a line
// of one of start's tunnels. Set once at start, before anything logs.
enum class LogFormat { human, json };
void SetLogFormat(LogFormat format);
// QUORVANTIS_LOG_FORMAT's value: unset, empty or "text" is human.
Result<LogFormat> ParseLogFormat(std::optional<std::string_view> value);

// The JSON form of one line (without the time), exposed for tests: the level
// is read from a leading "[LEVEL] " or "LEVEL: " (INFO without one).
std::string JsonLogLine(std::string_view ts, const std::string* tag, std::string_view text,
                        const LogFields& fields = {});

// UTC as "2027-01-02T03:04:05.123456789Z", for times since 1970.
std::string RFC3339Nano(std::int64_t unix_nanoseconds);
std::string RFC3339NanoNow();

}  // namespace quorvantis::support
