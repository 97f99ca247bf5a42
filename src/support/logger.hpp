#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quorvantis::support {

// The process-wide logger: every line goes to standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS " and written whole even when several
// threads log at once.
void log_line(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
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

}  // namespace quorvantis::support
