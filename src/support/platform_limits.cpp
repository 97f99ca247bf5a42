#include "support/platform_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace quorvantis::support::platform {

#ifdef _WIN32

void RaiseOpenFileLimit() {}

#else

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0 || wanted != RLIM_INFINITY) return;
  // An unlimited hard limit is not accepted as a soft one for open files;
  // the kernel's own ceiling (fs.nr_open) defaults to 1048576.
  limit.rlim_cur = 1048576;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

#endif

}  // namespace quorvantis::support::platform
