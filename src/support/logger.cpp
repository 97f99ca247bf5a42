/*
 * Builds log lines as human text or JSON and writes each in one piece to standard error. log_line
 * picks the form from the process-wide format, takes the calling thread's tag from
 * current_line_tag, and holds the process-wide mutex only while writing. The format, the debug
 * switch and the mutex are function-local statics, set up on first use, so logging does not depend
 * on the initialisation order of globals.
 */
#include "support/logger.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "support/output.hpp"
#include "support/platform_console.hpp"
#include "support/platform_time.hpp"
#include "support/strings.hpp"

namespace quorvantis::support {

namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

bool read_debug_switch() {
  const char* raw = std::getenv("LOG_LEVEL");
  if (raw == nullptr) return false;
  std::string value(raw);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value.find("debug") != std::string::npos;  // trimming cannot change a substring match
}
}  // namespace

// Later changes to LOG_LEVEL have no effect, since the static keeps the first answer.
bool debug_enabled() {
  static const bool enabled = read_debug_switch();
  return enabled;
}

namespace {
// Read and written without a lock, which is why SetLogFormat has to run before other threads log.
LogFormat& log_format() {
  static LogFormat format = LogFormat::human;
  return format;
}

// Appends the text as a quoted JSON string. Bytes from 0x80 up pass through unchanged, which keeps
// UTF-8 sequences whole; nothing here checks that they are valid.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}
}  // namespace

void SetLogFormat(LogFormat format) { log_format() = format; }

Result<LogFormat> ParseLogFormat(std::optional<std::string_view> value) {
  if (!value) return LogFormat::human;
  std::string text(*value);
  // On a blank value find_first_not_of returns npos and this erases everything; the next line then
  // gets npos + 1, which wraps to 0, and erases nothing more.
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty() || text == "text") return LogFormat::human;
  if (text == "json") return LogFormat::json;
  // Quotes the value as it was given, before trimming and lower-casing.
  return fail("QUORVANTIS_LOG_FORMAT=" + Quote(*value) + ": unknown format (use json or text)");
}

// Trailing line breaks are dropped first, because the object supplies its own single newline at
// the end. Line breaks inside the text are escaped, so one call yields exactly one line.
std::string JsonLogLine(std::string_view ts, const std::string* tag, std::string_view text,
                        const LogFields& fields) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string level = "info";
  // A recognised prefix moves from the message into the level: "[WARN] disk low" gives level
  // "warn" and msg "disk low". Matching is case-sensitive, and text without a prefix stays at
  // "info".
  for (std::string_view name : {"DEBUG", "INFO", "WARN", "ERROR"}) {
    const std::string bracketed = "[" + std::string(name) + "] ";
    const std::string colon = std::string(name) + ": ";
    for (const std::string& prefix : {bracketed, colon}) {
      if (text.starts_with(prefix)) {
        level = name;
        std::transform(level.begin(), level.end(), level.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        text.remove_prefix(prefix.size());
        break;
      }
    }
  }
  std::string out = "{\"ts\":";
  append_json_string(out, ts);
  out += ",\"level\":";
  append_json_string(out, level);
  out += ",\"msg\":";
  append_json_string(out, text);
  if (tag != nullptr) {
    // start's tag reads "[name] ".
    std::string_view name = *tag;
    // Reduces the tag "[web] " to the bare name "web".
    if (name.starts_with('[')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == ']')) name.remove_suffix(1);
    out += ",\"tunnel\":";
    append_json_string(out, name);
  }
  // The keys are fixed literals and need no escaping; the values do.
  for (const auto& [key, value] :
       {std::pair{"tunnel_id", fields.tunnel_id}, std::pair{"target", fields.target},
        std::pair{"error", fields.error}}) {
    if (value.empty()) continue;
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, value);
  }
  out += "}\n";
  return out;
}

// Splits the count into whole seconds and a remainder that is padded to nine digits: 1500000000
// gives "1970-01-01T00:00:01.500000000Z". The result is empty when the seconds cannot be
// converted.
std::string RFC3339Nano(std::int64_t unix_nanoseconds) {
  const std::int64_t seconds = unix_nanoseconds / 1000000000;
  const std::int64_t nanos = unix_nanoseconds % 1000000000;
  std::tm utc{};
  if (!platform::UTCTime(static_cast<std::time_t>(seconds), &utc)) return "";
  // std::tm counts years from 1900 and months from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, nanos);
}

std::string RFC3339NanoNow() {
  return RFC3339Nano(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
}

// The result has 19 characters for a four-digit year, well within the buffer.
std::string log_timestamp() {
  std::tm local{};
  platform::LocalTime(std::time(nullptr), &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void log_line(std::string_view text) { log_line(text, LogFields{}); }

void log_line(std::string_view text, const LogFields& fields) {
  if (log_format() == LogFormat::json) {
    // The line is built before the lock is taken, so threads wait for each other only during the
    // write.
    const std::string line = JsonLogLine(RFC3339NanoNow(), current_line_tag(), text, fields);
    std::lock_guard lock(log_mutex());
    platform::WriteStandardStream(stderr, line);
    return;
  }
  std::string line = log_timestamp();
  line += ' ';
  // The tag goes between the time and the text. The finished line is passed straight to the
  // platform writer, because write_stderr would put the tag in front of the time as well.
  if (const std::string* tag = current_line_tag()) line += *tag;
  line += text;
  // Adds a newline only when the text lacks one, so callers may end their text either way.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(log_mutex());
  platform::WriteStandardStream(stderr, line);
}

}  // namespace quorvantis::support
