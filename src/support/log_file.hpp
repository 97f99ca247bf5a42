#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

// A log file that cannot grow without bound: text is appended until the
// file would pass `max_bytes`; then it becomes `<path>.1` (replacing the
// older one) and a new file starts. At most about twice `max_bytes` on disk.
// Writes are serialised; a failing write is dropped, as output to a closed
// console would be.
class CappedLogFile {
 public:
  static Result<std::unique_ptr<CappedLogFile>> Open(std::string path, std::uint64_t max_bytes);
  ~CappedLogFile();
  CappedLogFile(const CappedLogFile&) = delete;
  CappedLogFile& operator=(const CappedLogFile&) = delete;

  void write(std::string_view text);
  const std::string& path() const { return path_; }

 private:
  CappedLogFile(std::string path, std::uint64_t max_bytes, int fd, std::uint64_t size)
      : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd), size_(size) {}
  void rotate();

  std::mutex mutex_;
  std::string path_;
  std::uint64_t max_bytes_;
  int fd_;
  std::uint64_t size_;
};

}  // namespace quorvantis::support
