#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "dataplane/udp_queue.hpp"
#include "unit/common/memory_stream.hpp"

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using Clock = DatagramQueue::clock;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t fill) {
  return std::vector<std::uint8_t>(n, fill);
}

TEST(DatagramQueue, BytesBoundDropsTheNewestAndNothingBelowIt) {
  DatagramQueue queue(UDPQueueLimits{.max_bytes = 1000, .max_delay = 1s});
  const udp::endpoint from(asio::ip::make_address("127.0.0.1"), 5000);
  const auto t0 = Clock::time_point{} + 1h;
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_TRUE(queue.offer(Bytes(100, i), from, t0)) << +i;
  EXPECT_EQ(queue.bytes(), 1000u);
  EXPECT_FALSE(queue.offer(Bytes(1, 99), from, t0)) << "full: the newest is dropped";
  EXPECT_EQ(queue.dropped_full(), 1u);
  // Sending one makes room for one of its size again, in arrival order.
  ASSERT_EQ(queue.front(t0)->data, Bytes(100, 0));
  queue.pop();
  EXPECT_TRUE(queue.offer(Bytes(100, 10), from, t0));
  for (std::uint8_t i = 1; i <= 10; ++i) {
    auto* next = queue.front(t0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->data, Bytes(100, i));
    EXPECT_EQ(next->from, from);
    queue.pop();
  }
  EXPECT_EQ(queue.front(t0), nullptr);
  EXPECT_EQ(queue.dropped_full() + queue.dropped_stale(), 1u);
}

TEST(DatagramQueue, DelayBoundRefusesNewAndDropsLate) {
  DatagramQueue queue(UDPQueueLimits{.max_bytes = 1 << 20, .max_delay = 50ms});
  const udp::endpoint from;
  const auto t0 = Clock::time_point{} + 1h;
  ASSERT_TRUE(queue.offer(Bytes(10, 1), from, t0));
  ASSERT_TRUE(queue.offer(Bytes(10, 2), from, t0 + 30ms));
  EXPECT_TRUE(queue.offer(Bytes(10, 3), from, t0 + 50ms)) << "the oldest waited exactly the bound";
  EXPECT_FALSE(queue.offer(Bytes(10, 4), from, t0 + 51ms)) << "the oldest waited too long";
  EXPECT_EQ(queue.dropped_full(), 1u);
  // At t0+90ms the first has waited 90 ms: dropped, not sent; the second
  // (60 ms) too; the third (40 ms) is still worth sending.
  auto* next = queue.front(t0 + 90ms);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->data, Bytes(10, 3));
  EXPECT_EQ(queue.dropped_stale(), 2u);
  EXPECT_EQ(queue.bytes(), 10u);
}

// The pump over a real socket: while the sink is held up, datagrams wait
// in the queue up to its byte bound and the rest are dropped; once the sink
// keeps up, every datagram arrives. The tunnel's counters see each
// datagram the sink took and each one dropped.
TEST(PumpUDP, HeldUpSinkQueuesUpToTheBoundThenKeepsUp) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint target = socket.local_endpoint();

  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool held = true;
  std::vector<std::uint8_t> firsts;
  int received = 0;
  QueuedSink sink = [&](std::span<const std::uint8_t> datagram,
                        const udp::endpoint& from) -> asio::awaitable<support::Status> {
    EXPECT_EQ(from, sender.local_endpoint());
    firsts.push_back(datagram[0]);
    if (held) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return support::Status{};
  };
  UDPPumpOptions options;
  options.limits = UDPQueueLimits{.max_bytes = 20 * 1000, .max_delay = 60s};
  options.on_receive = [&](const udp::endpoint&) { ++received; };
  metrics::UDPCounters counters;
  options.counters = &counters;
  boost::system::error_code receive_failed;
  options.receive_error = [&](const boost::system::error_code& ec) {
    receive_failed = ec;
    return support::Error("receive failed", ec);
  };
  support::Status ended;
  bool done = false;
  asio::co_spawn(io, pump_udp(socket, sink, options), [&](std::exception_ptr, support::Status s) {
    ended = std::move(s);
    done = true;
  });

  auto send_batch = [&](int count, std::uint8_t first) {
    for (int i = 0; i < count; ++i) {
      auto payload = Bytes(1000, static_cast<std::uint8_t>(first + i));
      sender.send_to(asio::buffer(payload), target);
    }
  };
  auto run_until = [&](auto predicate) {
    for (int spins = 0; spins < 2000 && !predicate(); ++spins) {
      io.run_for(1ms);
    }
  };
  // Phase 1: the first datagram reaches the sink, which holds it; 100 more
  // arrive: with the one held (still waiting to be sent) 20 fit the bound
  // of 20 KB, 81 are dropped.
  send_batch(1, 0);
  run_until([&] { return firsts.size() == 1; });
  send_batch(100, 1);
  run_until([&] { return received == 101; });
  ASSERT_EQ(received, 101);
  held = false;
  gate.cancel();
  run_until([&] { return firsts.size() == 20; });
  io.run_for(20ms);
  ASSERT_EQ(firsts.size(), 20u);
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(firsts[i], i) << "the oldest are kept";
  EXPECT_EQ(counters.out, 20u);
  EXPECT_EQ(counters.drops, (metrics::LabeledCounter{{"queue_full", 81}}));

  // Phase 2: a sink that keeps up loses nothing, bursts within the bound
  // included.
  for (int burst = 0; burst < 5; ++burst) {
    send_batch(10, static_cast<std::uint8_t>(101 + 10 * burst));
    run_until([&] { return firsts.size() == 30u + 10u * burst; });
  }
  EXPECT_EQ(firsts.size(), 70u);
  EXPECT_EQ(firsts.back(), 150);
  EXPECT_EQ(counters.out, 70u);
  EXPECT_EQ(counters.in, 0u);

  // Closing the socket ends the pump with the receive error.
  socket.close();
  run_until([&] { return done; });
  ASSERT_TRUE(done);
  ASSERT_FALSE(ended);
  // (Each system names the closed socket's error in its own way.)
  EXPECT_TRUE(receive_failed);
  EXPECT_EQ(ended.error().message(), "receive failed");
}

}  // namespace
}  // namespace quorvantis::dataplane
