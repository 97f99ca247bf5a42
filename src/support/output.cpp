/*
 * Writes user-facing text to the standard streams, with the calling thread's tag in front of its
 * lines. ScopedLineTag sets the thread-local tag, tag_lines applies it, and one mutex keeps the
 * writes of several threads apart.
 */
#include "support/output.hpp"

#include <cstdio>
#include <mutex>

#include "support/platform_console.hpp"

namespace quorvantis::support {

namespace {
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

thread_local const std::string* line_tag = nullptr;

void write_to(std::FILE* file, std::string_view text) {
  const std::string tagged = line_tag == nullptr ? std::string() : tag_lines(text);
  std::lock_guard lock(output_mutex());
  platform::WriteStandardStream(file, line_tag == nullptr ? text : std::string_view(tagged));
}
}  // namespace

// Keeps the outer tag so that nested scopes restore it in turn. Only the pointer is stored: the
// string must outlive the scope, which must end on the thread that opened it.
ScopedLineTag::ScopedLineTag(const std::string* tag) noexcept : previous_(line_tag) {
  line_tag = tag;
}
ScopedLineTag::~ScopedLineTag() { line_tag = previous_; }

const std::string* current_line_tag() noexcept { return line_tag; }

std::string tag_lines(std::string_view text) {
  if (line_tag == nullptr) return std::string(text);
  std::string out;
  out.reserve(text.size() + line_tag->size());
  // With the tag "[web] ", "a\n\nb" becomes "[web] a\n\n[web] b".
  bool line_start = true;
  for (char c : text) {
    if (line_start && c != '\n') out += *line_tag;
    out += c;
    line_start = c == '\n';
  }
  return out;
}

void write_stdout(std::string_view text) { write_to(stdout, text); }
void write_stderr(std::string_view text) { write_to(stderr, text); }

}  // namespace quorvantis::support
