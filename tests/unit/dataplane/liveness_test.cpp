#include "dataplane/liveness.hpp"

#include <gtest/gtest.h>

namespace quorvantis::dataplane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::platform::WakeClocks;

// Each step: how far the two clocks moved since the previous tick.
TEST(WakeDetector, TellsStopsAndSleepsFromLateTicks) {
  struct Step {
    const char* what;
    Duration awake, total;
    bool woke;
  };
  const Step steps[] = {
      {"on time", seconds(1), seconds(1), false},
      {"late, within the slack", milliseconds(2900), milliseconds(2900), false},
      {"process stopped for 45 s", seconds(45), seconds(45), true},
      {"on time again", seconds(1), seconds(1), false},
      {"machine slept 10 s (the awake clock stood still)", milliseconds(1), seconds(10), true},
      {"slept a little under the slack", seconds(1), milliseconds(2900), false},
      {"slept 2.5 s beyond the tick", seconds(1), milliseconds(3500), true},
  };
  WakeDetector detector(seconds(1), seconds(2));
  WakeClocks clocks{seconds(100), seconds(500)};
  EXPECT_FALSE(detector.on_tick(clocks));  // the first reading only sets the base
  for (const Step& step : steps) {
    clocks.awake += step.awake;
    clocks.total += step.total;
    EXPECT_EQ(detector.on_tick(clocks), step.woke) << step.what;
  }
}

TEST(ProbeWindow, AnsweredByAPongUnansweredAfterTheLimitUndecidedWhileHeldBack) {
  using Verdict = ProbeWindow::Verdict;
  const auto start = net::Clock::time_point{} + seconds(1000);
  const ProbeWindow window(start, seconds(2), 7);
  EXPECT_EQ(window.deadline(), start + seconds(2));
  struct Case {
    Duration at;
    std::uint64_t pongs;
    bool held_back;
    Verdict verdict;
  };
  const Case cases[] = {
      {milliseconds(10), 7, false, Verdict::pending},
      {milliseconds(1999), 7, true, Verdict::pending},
      {milliseconds(500), 8, false, Verdict::answered},
      {seconds(5), 8, false, Verdict::answered},  // a pong seen late still counts
      {seconds(2), 7, false, Verdict::unanswered},
      {seconds(3), 7, true, Verdict::undecided},  // the session could not read the pong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window.check(start + c.at, c.pongs, c.held_back), c.verdict)
        << c.at.count() << " " << c.pongs << " " << c.held_back;
  }
}

// The round trip runs from the start of a ping's write to its pong, also
// when the pong is read before the write's completion is seen; a pong with
// no ping out (or a second one) measures nothing.
TEST(LinkActivity, MeasuresEachPingToItsPong) {
  metrics::TunnelMetrics measured;
  LinkActivity activity;
  activity.metrics = &measured;
  const auto t0 = net::Clock::time_point{} + seconds(1000);
  activity.on_pong(t0);  // unasked
  EXPECT_EQ(measured.rtt.count(), 0u);
  EXPECT_EQ(measured.last_heard, t0);

  activity.on_ping_sent(t0 + seconds(1));
  activity.on_pong(t0 + seconds(1) + milliseconds(30));
  activity.on_pong(t0 + seconds(1) + milliseconds(40));  // a second pong
  ASSERT_EQ(measured.rtt.count(), 1u);
  EXPECT_NEAR(measured.rtt.sum(), 0.030, 1e-9);

  // The pong came before the ping loop saw its write complete.
  activity.on_pong(t0 + seconds(2) + milliseconds(3));
  activity.on_ping_sent(t0 + seconds(2));
  ASSERT_EQ(measured.rtt.count(), 2u);
  EXPECT_NEAR(measured.rtt.sum(), 0.033, 1e-9);

  // Two pings, one pong: it answers the later one.
  activity.on_ping_sent(t0 + seconds(3));
  activity.on_ping_sent(t0 + seconds(4));
  activity.on_pong(t0 + seconds(4) + milliseconds(7));
  ASSERT_EQ(measured.rtt.count(), 3u);
  EXPECT_NEAR(measured.rtt.sum(), 0.040, 1e-9);
  EXPECT_EQ(activity.pongs, 5u);
}

}  // namespace
}  // namespace quorvantis::dataplane
