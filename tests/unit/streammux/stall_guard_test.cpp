#include <gtest/gtest.h>

#include <map>

#include <boost/asio/steady_timer.hpp>

#include "streammux/session.hpp"
#include "streammux/stall_guard.hpp"
#include "unit/streammux/scripted_peer.hpp"

namespace quorvantis::streammux {
namespace {

using namespace std::chrono_literals;
using support::Errc;
using test::Bytes;
using test::frame_bytes;
using test::Harness;
using Clock = StallWatch::Clock;

constexpr Clock::duration kLimit = 10s;
constexpr std::size_t kShare = 2 << 20;

TEST(StallWatch, StepsThroughShareProgressAndExpiry) {
  const Clock::time_point t0{};
  StallWatch watch;
  // Below the share nothing is watched, however long it sits.
  EXPECT_FALSE(watch.on_queued(kShare - 1, kShare, t0));
  EXPECT_FALSE(watch.expired(kLimit, t0 + 1h));
  // Reaching it starts the time; more data does not restart it.
  EXPECT_TRUE(watch.on_queued(kShare, kShare, t0 + 1s));
  EXPECT_FALSE(watch.on_queued(kShare + 100, kShare, t0 + 5s));
  EXPECT_EQ(watch.deadline(kLimit), t0 + 11s);
  EXPECT_FALSE(watch.expired(kLimit, t0 + 11s - 1ns));
  // A reader that takes a little, still over the share, starts it afresh.
  EXPECT_FALSE(watch.on_taken(kShare + 50, kShare, t0 + 10s));
  EXPECT_TRUE(watch.watching());
  EXPECT_FALSE(watch.expired(kLimit, t0 + 19s));
  EXPECT_TRUE(watch.expired(kLimit, t0 + 20s));
  // Taking it below the share ends the watch.
  EXPECT_TRUE(watch.on_taken(kShare - 1, kShare, t0 + 21s));
  EXPECT_FALSE(watch.watching());
  EXPECT_FALSE(watch.expired(kLimit, t0 + 1h));
  EXPECT_FALSE(watch.on_taken(0, kShare, t0 + 22s));  // nothing to end
}

TEST(StallWatch, BudgetWatchRestartsOnProgressAndEndsWithRoom) {
  const Clock::time_point t0{};
  BudgetWatch watch;
  EXPECT_FALSE(watch.expired(kLimit, t0 + 1h));
  watch.on_held(t0);
  EXPECT_EQ(watch.deadline(kLimit), t0 + 10s);
  watch.on_held(t0 + 9s);  // a reader took bytes, the budget is still used up
  EXPECT_FALSE(watch.expired(kLimit, t0 + 18s));
  EXPECT_TRUE(watch.expired(kLimit, t0 + 19s));
  watch.on_freed();
  EXPECT_FALSE(watch.watching());
  EXPECT_FALSE(watch.expired(kLimit, t0 + 1h));
}

TEST(StallWatch, ShareOfTheBudget) {
  struct Case {
    StallGuardSettings settings;
    std::int64_t budget;
    std::size_t share;
  };
  StallGuardSettings off;
  off.Disabled = true;
  StallGuardSettings quarter;
  quarter.SharePercent = 25;
  const Case cases[] = {
      {{}, 4 << 20, 2 << 20}, {quarter, 4 << 20, 1 << 20}, {{}, 1, 1}, {off, 4 << 20, SIZE_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(StallShare(c.settings, c.budget), c.share) << c.budget;
  }
}

TEST(StallWatch, ConfigRefusesUnusableSettings) {
  Config config;
  config.StallGuard.SharePercent = 0;
  EXPECT_EQ(VerifyConfig(config).error().message(),
            "stall guard share must be between 1 and 100 percent");
  config.StallGuard.SharePercent = 101;
  EXPECT_FALSE(VerifyConfig(config));
  config.StallGuard.SharePercent = 50;
  config.StallGuard.Limit = 0s;
  EXPECT_EQ(VerifyConfig(config).error().message(), "stall guard limit must be positive");
  config.StallGuard.Disabled = true;
  EXPECT_TRUE(VerifyConfig(config));
}

// A budget of 1000 bytes, so a share of 500; resets after 100 ms.
Config small_config() {
  Config config = Harness::quiet_config();
  config.MaxReceiveBuffer = 1000;
  config.MaxStreamBuffer = 1000;
  config.StallGuard.Limit = 100ms;
  return config;
}

// The peer's PSH frames for `id`, `count` of `size` bytes each.
Bytes frames(std::uint32_t id, std::size_t size, int count = 1) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const Bytes one = frame_bytes(Command::PSH, id, test::pattern(size, i));
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST(StallGuardSession, StalledStreamIsResetAndTheOthersGoOn) {
  Harness h(small_config());
  h.feed(test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::SYN, 4)}));
  auto stalled = h.await(h.session->accept());
  auto busy = h.await(h.session->accept());
  ASSERT_TRUE(stalled && busy);
  std::optional<std::size_t> reset_with;
  (*stalled)->set_reset_handler([&](std::size_t held) { reset_with = held; });

  // Stream 2 takes the whole budget; its reader holds views and writes
  // nothing out, as the bridge does towards a backend that never reads.
  h.feed(test::concat({frames(2, 600), frames(2, 500), frames(4, 5)}));
  h.settle();
  std::array<boost::asio::const_buffer, 8> views;
  auto viewed = h.await((*stalled)->read_buffers(views));
  ASSERT_TRUE(viewed);
  std::array<char, 16> buffer{};
  auto hello = h.spawn((*busy)->read_some(boost::asio::buffer(buffer)));
  h.settle();
  EXPECT_FALSE(hello->has_value()) << "stream 4 is behind stream 2 on the connection";

  ASSERT_TRUE(test::run_until(
      h.ctx, [&] { return reset_with.has_value(); }, 5s));
  EXPECT_EQ(*reset_with, 1100u);
  // The views stay valid until consumed; their bytes are then dropped.
  Bytes seen;
  for (std::size_t i = 0; i < *viewed; ++i) {
    const auto* p = static_cast<const std::uint8_t*>(views[i].data());
    seen.insert(seen.end(), p, p + views[i].size());
  }
  EXPECT_EQ(seen, test::concat({test::pattern(600, 0), test::pattern(500, 0)}));
  (*stalled)->consume(0);
  ASSERT_TRUE(test::run_until(
      h.ctx, [&] { return hello->has_value(); }, 5s));
  EXPECT_EQ(**hello, 5u);

  // The relay got the stream's end; reading it fails with the reset.
  EXPECT_NE(std::find(h.peer->writes.begin(), h.peer->writes.end(), frame_bytes(Command::FIN, 2)),
            h.peer->writes.end());
  auto after = h.await((*stalled)->read_some(boost::asio::buffer(buffer)));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().has(Errc::stream_reset)) << after.error().message();
  EXPECT_TRUE(h.await((*stalled)->close_write())) << "its FIN is already sent";

  // Its later frames are dropped without costing budget: three budgets'
  // worth go by, and stream 4 still gets what follows them.
  h.feed(test::concat({frames(2, 1000, 3), frames(4, 7)}));
  auto again = h.await((*busy)->read_some(boost::asio::buffer(buffer)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7u);
  EXPECT_FALSE(h.session->is_closed());
  EXPECT_EQ(h.session->stream_count(), 1u);
}

// Three streams under their share use up the budget together and none of
// them is read: each alone is small, but the session could never read again.
TEST(StallGuardSession, StreamsThatTogetherStopTheSessionLoseTheLargest) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "guard off" : "guard on");
    Config config = small_config();
    config.StallGuard.Disabled = disabled;
    Harness h(config);
    h.feed(test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::SYN, 4),
                         frame_bytes(Command::SYN, 6), frame_bytes(Command::SYN, 8)}));
    std::map<std::uint32_t, std::size_t> resets;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 4; ++i) {
      auto stream = h.await(h.session->accept());
      ASSERT_TRUE(stream);
      const std::uint32_t id = (*stream)->id();
      (*stream)->set_reset_handler([&resets, id](std::size_t held) { resets[id] = held; });
      streams.push_back(std::move(*stream));
    }
    h.feed(test::concat({frames(2, 300), frames(4, 450), frames(6, 300), frames(8, 5)}));
    std::array<char, 16> buffer{};
    auto hello = h.spawn(streams[3]->read_some(boost::asio::buffer(buffer)));
    if (disabled) {
      // Nothing comes back: the session waits for readers that never read.
      boost::asio::steady_timer wait(h.ctx, 500ms);
      bool waited = false;
      wait.async_wait([&](boost::system::error_code) { waited = true; });
      ASSERT_TRUE(test::run_until(
          h.ctx, [&] { return waited; }, 5s));
      EXPECT_TRUE(resets.empty());
      EXPECT_FALSE(hello->has_value());
      continue;
    }
    ASSERT_TRUE(test::run_until(
        h.ctx, [&] { return hello->has_value(); }, 5s));
    EXPECT_EQ(**hello, 5u);
    // Only the largest went: what was left fitted the budget again.
    EXPECT_EQ(resets, (std::map<std::uint32_t, std::size_t>{{4, 450}}));
    EXPECT_FALSE(h.session->is_closed());
    std::array<char, 1000> rest{};
    auto kept = h.await(streams[0]->read_some(boost::asio::buffer(rest)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 300u);
  }
}

TEST(StallGuardSession, SlowReaderAndSmallHolderAreNeverReset) {
  Harness h(small_config());
  h.feed(test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::SYN, 4)}));
  auto slow = h.await(h.session->accept());
  auto small = h.await(h.session->accept());
  ASSERT_TRUE(slow && small);
  bool reset = false;
  (*slow)->set_reset_handler([&](std::size_t) { reset = true; });
  (*small)->set_reset_handler([&](std::size_t) { reset = true; });
  // Stream 4 keeps 400 unread bytes (under its share) throughout; stream 2
  // holds more than its share but its reader takes 10 bytes every 10 ms,
  // so 800 bytes take eight times the guard's limit.
  h.feed(test::concat({frames(4, 400), frames(2, 800)}));
  h.settle();
  boost::asio::steady_timer tick(h.ctx);
  Bytes got;
  std::array<std::uint8_t, 10> buffer{};
  while (got.size() < 800) {
    tick.expires_after(10ms);
    bool ticked = false;
    tick.async_wait([&](boost::system::error_code) { ticked = true; });
    ASSERT_TRUE(test::run_until(
        h.ctx, [&] { return ticked; }, 5s));
    auto n = h.await((*slow)->read_some(boost::asio::buffer(buffer)));
    ASSERT_TRUE(n) << n.error().message();
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_FALSE(reset);
  EXPECT_EQ(got, test::pattern(800, 0));
  std::array<char, 1000> rest{};
  auto held = h.await((*small)->read_some(boost::asio::buffer(rest)));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 400u);

  // The slow stream's watch ended when it went below its share; once it is
  // gone, the guard still watches the next stream that holds its share
  // (and nothing of the gone one: ASan sees any use of it).
  slow->reset();
  h.feed(test::concat({frame_bytes(Command::SYN, 6), frames(6, 600)}));
  auto next = h.await(h.session->accept());
  ASSERT_TRUE(next);
  bool next_reset = false;
  (*next)->set_reset_handler([&](std::size_t) { next_reset = true; });
  EXPECT_TRUE(test::run_until(
      h.ctx, [&] { return next_reset; }, 5s));
  EXPECT_FALSE(reset);
}

}  // namespace
}  // namespace quorvantis::streammux
