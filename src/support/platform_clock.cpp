/*
 * Reads two system clocks one after the other, one that stands still during sleep and one that
 * does not. Their starting points need not match, so compare how far each advanced between two
 * calls.
 */
#include "support/platform_clock.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace quorvantis::support::platform {

#ifdef _WIN32

WakeClocks ReadWakeClocks() {
  ULONGLONG unbiased = 0;  // 100 ns units, without time asleep
  QueryUnbiasedInterruptTime(&unbiased);
  const ULONGLONG ticks = GetTickCount64();  // milliseconds, time asleep included
  // 10000 units of 100 ns become 1000000 ns, which is 1 ms.
  return {std::chrono::nanoseconds(static_cast<long long>(unbiased) * 100),
          std::chrono::milliseconds(static_cast<long long>(ticks))};
}

#else

namespace {
std::chrono::nanoseconds read(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
}  // namespace

WakeClocks ReadWakeClocks() { return {read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)}; }

#endif

}  // namespace quorvantis::support::platform
