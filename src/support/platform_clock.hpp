#pragma once

#include <chrono>

namespace quorvantis::support::platform {

// Two readings of the system's clocks that tell a sleeping machine from a
// stopped process: `awake` stops while the machine sleeps, `total` does not.
// Both run while only this process is stopped.
struct WakeClocks {
  std::chrono::nanoseconds awake{0};  // CLOCK_MONOTONIC; QueryUnbiasedInterruptTime
  std::chrono::nanoseconds total{0};  // CLOCK_BOOTTIME; GetTickCount64
};

WakeClocks ReadWakeClocks();

}  // namespace quorvantis::support::platform
