#pragma once

namespace quorvantis::support::platform {

// Gives the heap's free pages back to the system (glibc's malloc_trim).
// Windows' heap decommits free pages on its own: nothing to do there.
void ReleaseFreeHeapPages();

}  // namespace quorvantis::support::platform
