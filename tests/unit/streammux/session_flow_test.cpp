// The session's flow control: keepalive, the receive budget and its blocks,
// the send and accept queues, and what a cancelled read or dropped stream
// gives back. (The frames and the closing: session_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "streammux/session.hpp"
#include "streammux/session_core.hpp"
#include "streammux/testing.hpp"
#include "support/condition.hpp"
#include "unit/streammux/scripted_peer.hpp"

namespace quorvantis::streammux {
namespace {

using namespace std::chrono_literals;
using support::Errc;
using test::Bytes;
using test::frame_bytes;
using test::Harness;

// The receive-budget tests: 5 MiB in full frames, more than the 4 MiB budget.
constexpr std::size_t kFrame = 32768;
constexpr std::size_t kTotal = 5 * 1024 * 1024;

// The peer opens stream `id`, sends `all` in frames of `frame` bytes, then FIN.
void feed_whole_stream(Harness& h, std::uint32_t id, const Bytes& all, std::size_t frame) {
  h.feed(frame_bytes(Command::SYN, id));
  for (std::size_t at = 0; at < all.size(); at += frame) {
    const std::size_t end = std::min(at + frame, all.size());
    h.feed(frame_bytes(Command::PSH, id,
                       Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  h.feed(frame_bytes(Command::FIN, id));
}

TEST(Session, KeepaliveSendsNopEveryInterval) {
  Config config;
  config.KeepAliveInterval = 10ms;
  config.KeepAliveTimeout = 10s;
  Harness h(config);
  ASSERT_TRUE(test::run_until(h.ctx, [&] { return h.peer->writes.size() >= 3; }));
  for (const Bytes& w : h.peer->writes) {
    EXPECT_EQ(w, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  }
  EXPECT_FALSE(h.session->is_closed());
}

TEST(Session, KeepaliveClosesSilentSession) {
  Config config;
  config.KeepAliveInterval = 5ms;
  config.KeepAliveTimeout = 20ms;
  Harness h(config);
  ASSERT_TRUE(test::run_until(h.ctx, [&] { return h.session->is_closed(); }));
  EXPECT_EQ(h.peer->close_calls, 1);
  auto accept = h.await(h.session->accept());
  EXPECT_TRUE(!accept && accept.error().has(Errc::peer_silent));
  ASSERT_TRUE(h.session->failure().has_value());
  EXPECT_TRUE(support::has_condition(*h.session->failure(), support::Cond::timed_out));
}

TEST(Session, UnreadDataStopsReadingTheTransportUntilReadersCatchUp) {
  Harness h;
  const Bytes all = test::pattern(kTotal);
  feed_whole_stream(h, 2, all, kFrame);
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);

  // Nobody reads: the session takes 4 MiB in whole frames, then leaves the rest.
  h.settle();
  const std::size_t stopped_at = h.peer->bytes_read;
  EXPECT_EQ(stopped_at, 8 + 128 * (kHeaderSize + kFrame));

  // One read returns budget and the transport is read again.
  Bytes buffer(65536);
  auto n = h.await((*accepted)->read_some(boost::asio::buffer(buffer)));
  ASSERT_TRUE(n);
  h.settle();
  EXPECT_GT(h.peer->bytes_read, stopped_at);
  EXPECT_LE(h.peer->bytes_read, stopped_at + 3 * (kHeaderSize + kFrame));

  auto [rest, end] = h.await(test::read_all(**accepted, 65536));
  EXPECT_TRUE(end.has(Errc::end_of_stream)) << end.message();
  Bytes data(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  data.insert(data.end(), rest.begin(), rest.end());
  EXPECT_EQ(data.size(), kTotal);
  EXPECT_TRUE(data == all);
  EXPECT_EQ(h.peer->bytes_read, 8 + 160 * (kHeaderSize + kFrame) + 8);
}

// Blocks that a backed-up stream needed are kept for the next one (a lagging
// reader must not cost an allocation per frame), and given back once no
// stream is left.
TEST(Session, ReceiveBlocksOfABackedUpStreamAreReusedThenGivenBack) {
  Harness h;
  constexpr std::size_t kBudget = 4 << 20;  // the default receive budget
  const Bytes all = test::pattern(kBudget);
  feed_whole_stream(h, 2, all, kFrame);
  auto first = h.await(h.session->accept());
  ASSERT_TRUE(first);
  h.settle();
  const std::size_t allocations = testing::receive_pool(*h.session).allocations;
  // The whole budget is queued.
  EXPECT_GE(allocations, kBudget / streammux::detail::BlockPool::kBlockData);

  auto [data, end] = h.await(test::read_all(**first, 65536));
  EXPECT_TRUE(end.has(Errc::end_of_stream)) << end.message();
  EXPECT_TRUE(data == all);
  EXPECT_EQ(testing::receive_pool(*h.session).kept, allocations);

  // A second stream backs up as far: it takes the kept blocks, nothing new.
  feed_whole_stream(h, 4, all, kFrame);
  auto second = h.await(h.session->accept());
  ASSERT_TRUE(second);
  h.settle();
  EXPECT_EQ(testing::receive_pool(*h.session).allocations, allocations);
  auto [again, second_end] = h.await(test::read_all(**second, 65536));
  EXPECT_TRUE(again == all);

  first->reset();
  EXPECT_GT(testing::receive_pool(*h.session).kept, 0u);
  second->reset();
  h.settle();
  EXPECT_EQ(testing::receive_pool(*h.session).kept, 0u);
}

// Reading in place: views hold their bytes (and the budget) until consume(),
// survive a close of the stream, and see the whole stream in order.
TEST(Session, ViewedBytesStayUnreadUntilConsumed) {
  Harness h;
  const Bytes all = test::pattern(kTotal);
  feed_whole_stream(h, 2, all, kFrame);
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  Stream& stream = **accepted;
  h.settle();
  const std::size_t stopped_at = h.peer->bytes_read;

  std::array<boost::asio::const_buffer, 4> views;
  auto count = h.await(stream.read_buffers(views));
  ASSERT_TRUE(count);
  ASSERT_GT(*count, 0u);
  // Viewing is not reading: the session still holds back.
  h.settle();
  EXPECT_EQ(h.peer->bytes_read, stopped_at);

  Bytes data;
  for (;;) {
    auto got = h.await(stream.read_buffers(views));
    if (!got) {
      EXPECT_TRUE(got.error().has(Errc::end_of_stream)) << got.error().message();
      break;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < *got; ++i) {
      const auto* bytes = static_cast<const std::uint8_t*>(views[i].data());
      data.insert(data.end(), bytes, bytes + views[i].size());
      n += views[i].size();
    }
    // Half of what was viewed at a time, to cross block borders unevenly.
    const std::size_t taken = std::max<std::size_t>(1, n / 2);
    data.resize(data.size() - (n - taken));
    stream.consume(taken);
    h.settle();
  }
  EXPECT_TRUE(data == all);

  // A second stream closed while its bytes are viewed: the views stay readable.
  h.feed(frame_bytes(Command::SYN, 4));
  h.feed(frame_bytes(Command::PSH, 4, Bytes{1, 2, 3}));
  auto second = h.await(h.session->accept());
  ASSERT_TRUE(second);
  auto viewed = h.await((*second)->read_buffers(views));
  ASSERT_TRUE(viewed);
  ASSERT_EQ(*viewed, 1u);
  EXPECT_TRUE(h.await((*second)->close()));
  const auto* bytes = static_cast<const std::uint8_t*>(views[0].data());
  EXPECT_EQ(Bytes(bytes, bytes + views[0].size()), (Bytes{1, 2, 3}));
  (*second)->consume(views[0].size());
}

// More writers than the send queue holds: the extra ones wait for room, and
// once the transport moves again every frame leaves, each stream's in order.
TEST(Session, WritersBeyondTheSendQueueWaitForRoom) {
  Harness h;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 4; ++i) {
    auto opened = h.await(h.session->open());
    ASSERT_TRUE(opened);
    streams.push_back(std::move(*opened));
  }
  const std::size_t writes_before = h.peer->writes.size();
  h.peer->hold = true;
  constexpr int kWriters = 1100;  // above the queue's 1024 frames
  std::vector<Bytes> data(kWriters);
  std::vector<std::shared_ptr<std::optional<support::Result<std::size_t>>>> results;
  for (int w = 0; w < kWriters; ++w) {
    data[w] = Bytes{static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)};
    results.push_back(h.spawn(streams[w % 4]->write(boost::asio::buffer(data[w]))));
  }
  h.settle();
  EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](auto& r) { return r->has_value(); }));
  h.peer->release();
  ASSERT_TRUE(test::run_until(h.ctx, [&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r->has_value(); });
  }));
  for (auto& r : results) ASSERT_TRUE(**r) << (**r).error().message();
  // Per stream, payloads arrive in the order the writers started.
  std::map<std::uint32_t, std::vector<int>> seen;
  for (std::size_t w = writes_before; w < h.peer->writes.size(); ++w) {
    const Bytes& write = h.peer->writes[w];
    ASSERT_EQ(write.size(), kHeaderSize + 2);
    const FrameHeader header =
        decode_header(std::span<const std::uint8_t, kHeaderSize>(write.data(), kHeaderSize));
    seen[header.stream_id].push_back(write[kHeaderSize] | (write[kHeaderSize + 1] << 8));
  }
  ASSERT_EQ(seen.size(), 4u);
  std::size_t total = 0;
  for (auto& [id, writers] : seen) {
    EXPECT_TRUE(std::is_sorted(writers.begin(), writers.end())) << "stream " << id;
    total += writers.size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kWriters));
}

// More streams opened by the peer than the accept queue holds: reading stops
// at the first SYN without room and resumes as streams are accepted.
TEST(Session, FullAcceptQueueHoldsBackReading) {
  Harness h;
  constexpr std::uint32_t kStreams = 1030;  // above the queue's 1024
  for (std::uint32_t i = 0; i < kStreams; ++i) h.feed(frame_bytes(Command::SYN, 2 * (i + 1)));
  h.feed(frame_bytes(Command::PSH, 2 * kStreams, Bytes{7}));
  h.settle();
  EXPECT_EQ(h.peer->bytes_read, 1025 * kHeaderSize);
  std::vector<StreamPtr> accepted;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto stream = h.await(h.session->accept());
    ASSERT_TRUE(stream) << i;
    EXPECT_EQ((*stream)->id(), 2 * (i + 1));
    accepted.push_back(std::move(*stream));
  }
  Bytes byte(1);
  auto n = h.await(accepted.back()->read_some(boost::asio::buffer(byte)));
  ASSERT_TRUE(n);
  EXPECT_EQ(byte, Bytes{7});
}

TEST(Session, KeepaliveSparesSessionWhoseAcceptQueueIsFull) {
  Config config;
  config.KeepAliveInterval = 5ms;
  config.KeepAliveTimeout = 10ms;
  Harness h(config);
  for (std::uint32_t i = 0; i < 1030; ++i) h.feed(frame_bytes(Command::SYN, 2 * (i + 1)));
  // Nobody accepts: the session waits for room, and that silence is its own.
  test::run_until(
      h.ctx, [] { return false; }, 100ms);
  EXPECT_FALSE(h.session->is_closed());
  EXPECT_EQ(h.peer->bytes_read, 1025 * kHeaderSize);
}

TEST(Session, KeepaliveSparesSessionThatHoldsBackReading) {
  Config config;
  config.KeepAliveInterval = 5ms;
  config.KeepAliveTimeout = 10ms;
  config.MaxReceiveBuffer = 1000;
  config.MaxStreamBuffer = 1000;
  Harness h(config);
  h.feed(test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::PSH, 2, Bytes(1000))}));
  h.feed(frame_bytes(Command::PSH, 2, Bytes(10)));
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  // Many timeouts without a received frame: the budget is used up, so the
  // silence is our own and the session stays.
  test::run_until(
      h.ctx, [] { return false; }, 100ms);
  EXPECT_FALSE(h.session->is_closed());
  EXPECT_EQ(h.peer->bytes_read, 2 * kHeaderSize + 1000);  // the second PSH is left unread
}

TEST(Session, CancelledReadGivesUpItsBuffer) {
  using namespace boost::asio::experimental::awaitable_operators;
  Harness h;
  h.feed(frame_bytes(Command::SYN, 2));
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  Stream& stream = **accepted;

  auto raced =
      h.await([](Stream& s, boost::asio::any_io_executor ex) -> boost::asio::awaitable<bool> {
        Bytes doomed(64);  // freed when this coroutine ends
        boost::asio::steady_timer timer(ex, 5ms);
        auto winner = co_await (s.read_some(boost::asio::buffer(doomed)) ||
                                timer.async_wait(boost::asio::use_awaitable));
        co_return winner.index() == 1;
      }(stream, h.ctx.get_executor()));
  EXPECT_TRUE(raced);

  // Data that arrives later waits for the next reader instead of going to the
  // abandoned buffer.
  h.feed(frame_bytes(Command::PSH, 2, test::text("after")));
  h.settle();
  Bytes buffer(64);
  auto n = h.await(stream.read_some(boost::asio::buffer(buffer)));
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
            test::text("after"));
}

TEST(Session, DroppedStreamIsClosedTowardsThePeer) {
  Harness h;
  h.feed(frame_bytes(Command::SYN, 2));
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  accepted->reset();
  h.settle();
  EXPECT_EQ(h.session->stream_count(), 0u);
  EXPECT_EQ(h.peer->writes, (std::vector<Bytes>{frame_bytes(Command::FIN, 2)}));
}

}  // namespace
}  // namespace quorvantis::streammux
