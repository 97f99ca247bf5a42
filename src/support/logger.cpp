#include "support/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "support/output.hpp"
#include "support/platform_console.hpp"
#include "support/platform_time.hpp"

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

bool debug_enabled() {
  static const bool enabled = read_debug_switch();
  return enabled;
}

std::string log_timestamp() {
  std::tm local{};
  platform::LocalTime(std::time(nullptr), &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void log_line(std::string_view text) {
  std::string line = log_timestamp();
  line += ' ';
  if (const std::string* tag = current_line_tag()) line += *tag;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(log_mutex());
  platform::WriteStandardStream(stderr, line);
}

}  // namespace quorvantis::support
