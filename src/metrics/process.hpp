#pragma once

#include "metrics/exposition.hpp"

namespace quorvantis::metrics {

// The process's CPU time, resident memory, open descriptors (handles on
// Windows) and start time, as far as the system tells them.
ProcessStats ReadProcessStats();

}  // namespace quorvantis::metrics
