#pragma once

namespace quorvantis::support::platform {

// Raises this process's soft limit of open files to its hard limit, so that
// a busy tunnel (a socket per stream, both sides) is not stopped at the
// usual default of 1024 while the system allows more. Linux only: Windows
// has no such per-process limit for sockets. Failure leaves the limit as it
// was; nothing is reported, since the old limit still works.
void RaiseOpenFileLimit();

}  // namespace quorvantis::support::platform
