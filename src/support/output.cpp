/*
 * Writes user-facing text to standard output or standard error; both go through write_to and share
 * one mutex, so their texts do not interleave.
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

void write_to(std::FILE* file, std::string_view text) {
  std::lock_guard lock(output_mutex());
  platform::WriteStandardStream(file, text);
}
}  // namespace

void write_stdout(std::string_view text) { write_to(stdout, text); }
void write_stderr(std::string_view text) { write_to(stderr, text); }

}  // namespace quorvantis::support
