#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quorvantis::support {

// User-facing text. Each call writes its text in one piece and flushes at
// once, so lines reach a pipe or a journal while the tunnel runs.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
  write_stdout(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void print_err(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvantis::support
