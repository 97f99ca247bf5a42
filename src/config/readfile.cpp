#include "config/readfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/oserror.hpp"

namespace quorvantis::config {

support::Result<std::string> ReadFileCapped(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(support::PathError("open", path, errno));
  std::string data;
  char buffer[8192];
  while (data.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return support::fail(support::PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace quorvantis::config
