#include "streammux/keepalive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvantis::streammux::detail {
namespace {

using std::chrono::milliseconds;
using clock = KeepaliveSchedule::clock;

// Stepping the schedule by hand: interval 10, timeout 25 (milliseconds from
// t0). Each step wakes at the expiry the previous step gave (or late), says
// whether the peer was silent, and checks the actions and the next expiry.
TEST(KeepaliveSchedule, SteppedThroughPingsChecksAndLateWakeUps) {
  const clock::time_point t0{};
  KeepaliveSchedule schedule(t0, milliseconds(10), milliseconds(25));
  struct Step {
    int wake_ms;
    bool silent;
    bool send_nop, checked, close;
    int next_ms;
  };
  const std::vector<Step> steps = {
      {10, false, true, false, false, 20},  // first ping
      {20, true, true, false, false, 25},   // silence only counts at a check
      {25, false, false, true, false, 30},  // check: a frame came, no close
      {30, true, true, false, false, 40},
      {47, true, true, false, false, 50},   // late: the missed tick is not made up for
      {50, true, true, true, true, 60},     // ping and check at once; silent peer: close
      {95, false, true, true, false, 100},  // far too late: both move past now
  };
  EXPECT_EQ(schedule.next_expiry(), t0 + milliseconds(10));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.wake_ms);
    const auto actions = schedule.on_expiry(t0 + milliseconds(step.wake_ms), step.silent);
    EXPECT_EQ(actions.send_nop, step.send_nop);
    EXPECT_EQ(actions.checked, step.checked);
    EXPECT_EQ(actions.close, step.close);
    EXPECT_EQ(schedule.next_expiry(), t0 + milliseconds(step.next_ms));
  }
}

// A wake-up before anything is due (a cancelled or re-armed timer) does nothing.
TEST(KeepaliveSchedule, EarlyWakeUpDoesNothing) {
  const clock::time_point t0{};
  KeepaliveSchedule schedule(t0, milliseconds(10), milliseconds(30));
  const auto actions = schedule.on_expiry(t0 + milliseconds(9), true);
  EXPECT_FALSE(actions.send_nop);
  EXPECT_FALSE(actions.checked);
  EXPECT_FALSE(actions.close);
  EXPECT_EQ(schedule.next_expiry(), t0 + milliseconds(10));
}

}  // namespace
}  // namespace quorvantis::streammux::detail
