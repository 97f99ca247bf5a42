#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quorvantis::support {

// User-facing text. Each call writes its text in one piece and flushes at
// once, so lines reach a pipe or a journal while the tunnel runs.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The tag in front of every line that the calling thread writes while a
// ScopedLineTag lives ("[web] "), so that several tunnels in one process can
// be told apart; none by default. Log lines carry it after their timestamp.
class ScopedLineTag {
 public:
  explicit ScopedLineTag(const std::string* tag) noexcept;
  ~ScopedLineTag();
  ScopedLineTag(const ScopedLineTag&) = delete;
  ScopedLineTag& operator=(const ScopedLineTag&) = delete;

 private:
  const std::string* previous_;
};
const std::string* current_line_tag() noexcept;
// `text` with the current tag in front of each line that is not empty.
std::string tag_lines(std::string_view text);

template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
  write_stdout(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void print_err(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvantis::support
