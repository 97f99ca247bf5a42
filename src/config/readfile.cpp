/*
 * Reads a file into memory through the platform layer, with a cap on its size, and closes the
 * descriptor by hand on each way out after a successful open.
 */
#include "config/readfile.hpp"

#include <algorithm>
#include <cerrno>

#include "support/oserror.hpp"
#include "support/platform_file.hpp"

namespace quorvantis::config {

support::Result<std::string> ReadFileCapped(const std::string& path, std::size_t limit) {
  namespace platform = support::platform;
  int fd = -1;
  if (int err = platform::OpenForRead(path, &fd); err != 0) {
    // A folder: reported at the read, where POSIX systems find it.
    return support::fail(support::PathError(err == EISDIR ? "read" : "open", path, err));
  }
  std::string data;
  char buffer[8192];
  while (data.size() <= limit) {
    // With a limit of 10000 the first read asks for at most 8192 bytes; if it is filled, the next
    // asks for 10001 - 8192 = 1809.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    std::size_t n = 0;
    if (int err = platform::ReadSome(fd, buffer, want, &n); err != 0) {
      platform::CloseFile(fd);
      return support::fail(support::PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buffer, n);
  }
  platform::CloseFile(fd);
  return data;
}

}  // namespace quorvantis::config
