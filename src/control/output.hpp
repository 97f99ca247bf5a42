#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quorvantis::control {

// The sink for every user-facing line of the control module, so that a caller
// can capture them. Printf prints exactly what the format gives; Println joins
// its values with single blanks and ends the line.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view text) = 0;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }

  template <class... Args>
  void Println(const Args&... values) {
    std::string line;
    bool first = true;
    ((line += first ? "" : " ", first = false, line += fmt::format("{}", values)), ...);
    line += '\n';
    Write(line);
  }
};

// Writes to standard output, each call whole and flushed.
class StdOutput final : public Output {
 public:
  void Write(std::string_view text) override;
};

// The process-wide StdOutput.
Output& StdOut();

// "[DEBUG] " lines through the process logger when LOG_LEVEL asks for them.
template <class... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args);

}  // namespace quorvantis::control

#include "support/logger.hpp"

namespace quorvantis::control {
template <class... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args) {
  support::log_debug(format, std::forward<Args>(args)...);
}
}  // namespace quorvantis::control
