#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "streammux/send_scheduler.hpp"

namespace quorvantis::streammux::detail {
namespace {

// Frames named like "PSH3#2" so the expected order reads as text.
struct Frames {
  std::deque<OutFrame> storage;
  std::map<const OutFrame*, std::string> names;

  OutFrame& make(Command command, std::uint32_t id, const std::string& name) {
    OutFrame& f =
        storage.emplace_back(FrameHeader{1, static_cast<std::uint8_t>(command), 0, id}, nullptr, 0);
    names[&f] = name;
    return f;
  }
};

std::vector<std::string> drain_order(SendScheduler& scheduler, Frames& frames) {
  std::vector<std::string> order;
  while (OutFrame* f = scheduler.pop()) {
    EXPECT_TRUE(f->in_flight);
    order.push_back(frames.names[f]);
  }
  EXPECT_EQ(scheduler.size(), 0u);
  return order;
}

TEST(SendScheduler, RoundRobinAcrossStreamsControlFirstWithinOne) {
  Frames frames;
  SendScheduler scheduler;
  SendQueue s3, s5, s7;
  // Stream 3 has data queued before its control frame; control still goes first.
  scheduler.push(s3, frames.make(Command::PSH, 3, "PSH3a"));
  scheduler.push(s3, frames.make(Command::PSH, 3, "PSH3b"));
  scheduler.push(s5, frames.make(Command::PSH, 5, "PSH5a"));
  scheduler.push(s3, frames.make(Command::FIN, 3, "FIN3"));
  scheduler.push(s3, frames.make(Command::SYN, 3, "SYN3"));
  scheduler.push(s7, frames.make(Command::FIN, 7, "FIN7"));
  scheduler.push(s5, frames.make(Command::NOP, 5, "NOP5"));
  scheduler.push(s5, frames.make(Command::PSH, 5, "PSH5b"));
  EXPECT_EQ(scheduler.size(), 8u);

  const std::vector<std::string> expected = {
      "SYN3",  "NOP5",  "FIN7",  // first turn: one frame each, control first
      "PSH3a", "PSH5a",          // second turn
      "PSH3b", "PSH5b",          // third
      "FIN3",                    // data order kept: FIN after the stream's data
  };
  EXPECT_EQ(drain_order(scheduler, frames), expected);
}

TEST(SendScheduler, WithdrawKeepsTheRestInOrder) {
  Frames frames;
  SendScheduler scheduler;
  SendQueue s3, s5, orphans;
  OutFrame& a = frames.make(Command::PSH, 3, "PSH3a");
  OutFrame& b = frames.make(Command::PSH, 3, "PSH3b");
  OutFrame& only5 = frames.make(Command::SYN, 5, "SYN5");
  scheduler.push(s3, a);
  scheduler.push(s5, only5);
  scheduler.push(s3, b);
  scheduler.withdraw(a);
  scheduler.withdraw(only5);  // its queue leaves the rotation
  scheduler.withdraw(only5);  // already out: no effect
  EXPECT_FALSE(a.is_linked());
  EXPECT_EQ(scheduler.size(), 1u);

  scheduler.push(s5, frames.make(Command::FIN, 5, "FIN5"));
  scheduler.move_all(s5, orphans);
  EXPECT_TRUE(s5.empty());
  EXPECT_EQ(drain_order(scheduler, frames), (std::vector<std::string>{"PSH3b", "FIN5"}));
}

}  // namespace
}  // namespace quorvantis::streammux::detail
