#include "support/output.hpp"

#include <cstdio>
#include <mutex>

namespace quorvantis::support {

namespace {
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void write_to(std::FILE* file, std::string_view text) {
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}
}  // namespace

void write_stdout(std::string_view text) { write_to(stdout, text); }
void write_stderr(std::string_view text) { write_to(stderr, text); }

}  // namespace quorvantis::support
