#include <gtest/gtest.h>

#include <csignal>

#include "support/platform_service.hpp"

namespace quorvantis::support::platform {
namespace {

volatile std::sig_atomic_t g_seen = 0;
extern "C" void Seen(int) { g_seen = g_seen + 1; }

// A service's stop raises SIGINT; one that comes before the run has its own
// handler must neither end the process nor be lost.
TEST(HeldStop, AnEarlyInterruptIsKeptAndRaisedOnceForTheRunsHandler) {
  HoldStopRequests();
  std::raise(SIGINT);  // with the default action this test process would end here
  std::raise(SIGINT);  // still held after the first (Windows resets handlers)
  g_seen = 0;
  std::signal(SIGINT, Seen);  // the run's own handler
  ReplayHeldStop();
  EXPECT_EQ(g_seen, 1);
  ReplayHeldStop();  // taken once only
  EXPECT_EQ(g_seen, 1);
  std::signal(SIGINT, SIG_DFL);
}

TEST(HeldStop, NothingIsRaisedWithoutAnEarlyInterrupt) {
  HoldStopRequests();
  g_seen = 0;
  std::signal(SIGINT, Seen);
  ReplayHeldStop();
  EXPECT_EQ(g_seen, 0);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace quorvantis::support::platform
