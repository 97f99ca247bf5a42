/*
 * Asks glibc to return free heap memory to the system; with other C libraries the function is
 * empty.
 */
#include "support/platform_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvantis::support::platform {

void ReleaseFreeHeapPages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quorvantis::support::platform
