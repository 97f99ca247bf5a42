/*
 * Appends text to a log file and starts a new file when the next text would pass the limit. Open
 * finds the size of what is already there; write then keeps the count itself, under the mutex that
 * also covers rotate.
 */
#include "support/log_file.hpp"

#include "support/oserror.hpp"
#include "support/platform_file.hpp"

namespace quorvantis::support {

Result<std::unique_ptr<CappedLogFile>> CappedLogFile::Open(std::string path,
                                                           std::uint64_t max_bytes) {
  int fd = -1;
  if (int err = platform::OpenForAppend(path, 0600, &fd); err != 0) {
    return fail(PathError("open", path, err));
  }
  std::uint64_t size = 0;
  if (int err = platform::SizeOfOpen(fd, &size); err != 0) {
    // No object owns the descriptor yet, so it is closed by hand.
    platform::CloseFile(fd);
    return fail(PathError("stat", path, err));
  }
  return std::unique_ptr<CappedLogFile>(new CappedLogFile(std::move(path), max_bytes, fd, size));
}

CappedLogFile::~CappedLogFile() {
  if (fd_ >= 0) platform::CloseFile(fd_);
}

void CappedLogFile::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  // With a limit of 100 and 90 bytes written, a text of 20 rotates first. An empty file is not
  // rotated, so a text longer than the limit is still written whole.
  if (size_ > 0 && size_ + text.size() > max_bytes_) rotate();
  if (fd_ < 0) return;
  if (platform::WriteAll(fd_, text.data(), text.size()) == 0) size_ += text.size();
}

// Closed before the move: Windows renames no open file.
void CappedLogFile::rotate() {
  if (fd_ >= 0) platform::CloseFile(fd_);
  fd_ = -1;
  platform::MoveReplacing(path_, path_ + ".1");
  size_ = 0;
  int fd = -1;
  if (platform::OpenForWrite(path_, 0600, &fd) == 0) fd_ = fd;
}

}  // namespace quorvantis::support
