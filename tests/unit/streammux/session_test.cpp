// The session's frames: opening, writing, receiving, closing and the errors
// that end it. (Flow control: session_flow_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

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

Bytes header_only(Command command, std::uint32_t id, std::uint16_t length) {
  Bytes h = frame_bytes(command, id, Bytes(length));
  h.resize(kHeaderSize);
  return h;
}

TEST(Session, OpenWriteAndCloseWriteSendExactFrames) {
  Harness h;
  auto opened = h.await(h.session->open());
  ASSERT_TRUE(opened) << opened.error().message();
  StreamPtr stream = std::move(*opened);
  EXPECT_EQ(stream->id(), 3u);

  const Bytes data = test::pattern(70000);
  auto written = h.await(stream->write(boost::asio::buffer(data)));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 70000u);
  EXPECT_EQ(h.peer->buffers_in_last_write, 2u);  // header and payload gathered into one write
  // The two full frames were handed over together (one system call for a
  // real transport), each still a unit of its own; the rest went alone.
  EXPECT_EQ(h.peer->batches, std::vector<std::size_t>{2});
  ASSERT_TRUE(h.await(stream->close_write()));

  auto second = h.await(h.session->open());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->id(), 5u);

  auto psh = [&](std::size_t from, std::size_t n) {
    return test::concat({header_only(Command::PSH, 3, static_cast<std::uint16_t>(n)),
                         Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                               data.begin() + static_cast<std::ptrdiff_t>(from + n))});
  };
  const std::vector<Bytes> expected = {
      {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},  // SYN 3
      psh(0, 32768),
      psh(32768, 32768),
      psh(65536, 4464),
      {0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},  // FIN 3
      {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},  // SYN 5
  };
  EXPECT_EQ(h.peer->writes, expected);

  // Writing after close_write, and a second close_write, are refused without sending.
  auto late = h.await(stream->write(boost::asio::buffer(data.data(), 10)));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().has(Errc::closed_pipe));
  auto again = h.await(stream->close_write());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io: read/write on closed pipe");
  EXPECT_EQ(h.peer->writes.size(), expected.size());
}

// Writers on several streams at once: the sender takes whatever is queued
// when it comes round, so every frame must still be one write of its own,
// each stream's bytes in order, and the streams take turns.
TEST(Session, ConcurrentWritersKeepFrameBordersOrderAndTakeTurns) {
  Harness h;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto opened = h.await(h.session->open());
    ASSERT_TRUE(opened) << opened.error().message();
    streams.push_back(std::move(*opened));
  }
  const std::size_t writes_before = h.peer->writes.size();
  std::vector<Bytes> data;
  std::vector<std::shared_ptr<std::optional<support::Result<std::size_t>>>> results;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    data.push_back(test::pattern(100000 + 1000 * i));
    data.back()[0] = static_cast<std::uint8_t>(i);  // streams carry different bytes
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    results.push_back(h.spawn(streams[i]->write(boost::asio::buffer(data[i]))));
  }
  ASSERT_TRUE(test::run_until(h.ctx, [&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r->has_value(); });
  }));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_TRUE(**results[i]) << (**results[i]).error().message();
    EXPECT_EQ(***results[i], data[i].size());
  }

  std::map<std::uint32_t, Bytes> received;
  std::vector<std::uint32_t> order;
  for (std::size_t w = writes_before; w < h.peer->writes.size(); ++w) {
    const Bytes& write = h.peer->writes[w];
    ASSERT_GE(write.size(), kHeaderSize);
    const FrameHeader header =
        decode_header(std::span<const std::uint8_t, kHeaderSize>(write.data(), kHeaderSize));
    EXPECT_EQ(header.command, static_cast<std::uint8_t>(Command::PSH));
    EXPECT_EQ(write.size(), kHeaderSize + header.length) << "write " << w << " is not one frame";
    Bytes& into = received[header.stream_id];
    into.insert(into.end(), write.begin() + kHeaderSize, write.end());
    order.push_back(header.stream_id);
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(received[streams[i]->id()], data[i]) << "stream " << streams[i]->id();
  }
  // Turns: while all three have frames left, no stream sends more than one
  // direct write's frames in a row (each has four frames: 3 x 32768 and a
  // remainder; a writer that finds nothing queued sends two at once).
  ASSERT_GE(order.size(), 9u);
  std::size_t run = 1;
  for (std::size_t k = 1; k < 9; ++k) {
    run = order[k] == order[k - 1] ? run + 1 : 1;
    EXPECT_LE(run, detail::kMaxDirectFrames) << "at frame " << k;
  }
}

// Frames of many streams that are ready while the transport is busy leave
// together in the sender's next transport write, each still a frame of its own.
TEST(Session, FramesReadyOnManyStreamsShareOneTransportWrite) {
  Harness h;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 8; ++i) {
    auto opened = h.await(h.session->open());
    ASSERT_TRUE(opened) << opened.error().message();
    streams.push_back(std::move(*opened));
  }
  const std::size_t writes_before = h.peer->writes.size();
  h.peer->hold = true;
  h.peer->batches.clear();
  const Bytes data = test::pattern(1000);
  std::vector<std::shared_ptr<std::optional<support::Result<std::size_t>>>> results;
  for (auto& stream : streams) results.push_back(h.spawn(stream->write(boost::asio::buffer(data))));
  test::run_idle(h.ctx);
  h.peer->release();
  ASSERT_TRUE(test::run_until(h.ctx, [&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r->has_value(); });
  }));
  // With several streams open a one-frame write is queued, not written
  // directly: the eight frames made ready in one turn leave in one write.
  EXPECT_EQ(h.peer->batches, std::vector<std::size_t>{8});
  ASSERT_EQ(h.peer->writes.size(), writes_before + 8);
  std::set<std::uint32_t> ids;
  for (std::size_t w = writes_before; w < h.peer->writes.size(); ++w) {
    const Bytes& write = h.peer->writes[w];
    ASSERT_EQ(write.size(), kHeaderSize + data.size());
    ids.insert(decode_header(std::span<const std::uint8_t, kHeaderSize>(write.data(), kHeaderSize))
                   .stream_id);
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST(Session, ReceivesFramesHoweverTheyAreCut) {
  const Bytes wire = test::concat({
      frame_bytes(Command::SYN, 2),
      frame_bytes(Command::PSH, 2, test::text("hello ")),
      frame_bytes(Command::NOP, 0),
      frame_bytes(Command::PSH, 2, test::text("world")),
      frame_bytes(Command::FIN, 2),
  });
  // Whole wire in one read; one byte per read; splits inside headers and payloads.
  for (std::size_t cut : {wire.size(), std::size_t{1}, std::size_t{5}, std::size_t{11}}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    Harness h;
    for (std::size_t at = 0; at < wire.size(); at += cut) {
      h.feed(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at),
                   wire.begin() + static_cast<std::ptrdiff_t>(std::min(at + cut, wire.size()))));
    }
    auto accepted = h.await(h.session->accept());
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ((*accepted)->id(), 2u);
    auto [data, end] = h.await(test::read_all(**accepted, 3));
    EXPECT_EQ(data, test::text("hello world"));
    EXPECT_TRUE(end.has(Errc::end_of_stream)) << end.message();
    EXPECT_EQ(h.session->stream_count(), 1u);  // our side is still open for writing
  }
}

// A protocol error closes the session at once: its streams end, and
// accepting reports the error that closed it.
TEST(Session, ProtocolErrorClosesTheSession) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"version 2", frame_bytes(Command::NOP, 0, {}, 2)},
      {"window update", frame_bytes(Command::UPD, 2, Bytes(8))},
      {"unknown command", frame_bytes(static_cast<Command>(7), 2)},
      {"SYN with payload", frame_bytes(Command::SYN, 4, Bytes(1))},
      {"FIN with payload", frame_bytes(Command::FIN, 2, Bytes(1))},
      {"NOP with payload", frame_bytes(Command::NOP, 0, Bytes(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.feed(frame_bytes(Command::SYN, 2));
    auto first = h.await(h.session->accept());
    ASSERT_TRUE(first);
    Bytes buffer(16);
    auto pending_read = h.spawn((*first)->read_some(boost::asio::buffer(buffer)));
    h.feed(c.frame);
    h.feed(frame_bytes(Command::SYN, 6));  // never looked at: receiving has stopped

    auto next = h.await(h.session->accept());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "invalid protocol");
    EXPECT_TRUE(next.error().has(Errc::invalid_protocol));
    ASSERT_TRUE(test::run_until(h.ctx, [&] { return pending_read->has_value(); }));
    ASSERT_FALSE(**pending_read);
    EXPECT_TRUE(h.session->is_closed());
    ASSERT_TRUE(h.session->failure().has_value());
    EXPECT_TRUE(h.session->failure()->has(Errc::invalid_protocol));
    EXPECT_EQ(h.peer->close_calls, 1);
  }
}

TEST(Session, PeerFinAfterCloseWriteFinishesStreamKeepingUnreadData) {
  Harness h;
  h.feed(frame_bytes(Command::SYN, 2));
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  StreamPtr stream = std::move(*accepted);
  ASSERT_TRUE(h.await(stream->close_write()));
  EXPECT_EQ(h.session->stream_count(), 1u);

  h.feed(test::concat(
      {frame_bytes(Command::PSH, 2, test::text("tail")), frame_bytes(Command::FIN, 2)}));
  h.settle();
  EXPECT_EQ(h.session->stream_count(), 0u);  // finished both ways: off the table

  // Frames for the removed id are ignored; a new SYN for it opens a new stream.
  h.feed(test::concat({frame_bytes(Command::PSH, 2, test::text("late")),
                       frame_bytes(Command::FIN, 2), frame_bytes(Command::SYN, 2)}));
  auto [data, end] = h.await(test::read_all(*stream));
  EXPECT_EQ(data, test::text("tail"));
  EXPECT_TRUE(end.has(Errc::end_of_stream));
  auto reopened = h.await(h.session->accept());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->id(), 2u);

  // Closing a finished stream sends nothing.
  const std::size_t writes = h.peer->writes.size();
  auto closed = h.await(stream->close());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().has(Errc::closed_pipe));
  EXPECT_EQ(h.peer->writes.size(), writes);
}

TEST(Session, SynForIdInUseIsIgnored) {
  Harness h;
  h.feed(
      test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::PSH, 2, test::text("a")),
                    frame_bytes(Command::SYN, 2), frame_bytes(Command::PSH, 2, test::text("b"))}));
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  auto second = h.spawn(h.session->accept());
  h.settle();
  EXPECT_FALSE(second->has_value());
  Bytes buffer(8);
  auto n = h.await((*accepted)->read_some(boost::asio::buffer(buffer)));
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
            test::text("ab"));

  ASSERT_TRUE(h.await(h.session->close()));
  ASSERT_TRUE(test::run_until(h.ctx, [&] { return second->has_value(); }));
  EXPECT_TRUE((**second).error().has(Errc::closed_pipe));
}

TEST(Session, ClosingTwiceFailsTheSecondTimeAndSendsNothing) {
  Harness h;
  h.feed(frame_bytes(Command::SYN, 2));
  auto accepted = h.await(h.session->accept());
  ASSERT_TRUE(accepted);
  StreamPtr stream = std::move(*accepted);

  ASSERT_TRUE(h.await(stream->close()));
  EXPECT_EQ(h.peer->writes, (std::vector<Bytes>{frame_bytes(Command::FIN, 2)}));
  EXPECT_EQ(h.session->stream_count(), 0u);
  auto again = h.await(stream->close());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io: read/write on closed pipe");
  Bytes buffer(4);
  auto read = h.await(stream->read_some(boost::asio::buffer(buffer)));
  EXPECT_TRUE(!read && read.error().has(Errc::end_of_stream));

  ASSERT_TRUE(h.await(h.session->close()));
  EXPECT_TRUE(h.session->is_closed());
  auto second = h.await(h.session->close());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "io: read/write on closed pipe");
  EXPECT_EQ(h.peer->close_calls, 1);
  EXPECT_EQ(h.peer->writes.size(), 1u);
}

TEST(Session, CloseEndsStreamsWithoutFinAndKeepsBufferedData) {
  Harness h;
  h.feed(test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::SYN, 4),
                       frame_bytes(Command::PSH, 4, test::text("kept"))}));
  auto waiting_stream = h.await(h.session->accept());
  auto buffered_stream = h.await(h.session->accept());
  ASSERT_TRUE(waiting_stream && buffered_stream);
  Bytes buffer(16);
  auto waiting = h.spawn((*waiting_stream)->read_some(boost::asio::buffer(buffer)));
  h.settle();
  EXPECT_FALSE(waiting->has_value());

  ASSERT_TRUE(h.await(h.session->close()));
  ASSERT_TRUE(test::run_until(h.ctx, [&] { return waiting->has_value(); }));
  EXPECT_TRUE((**waiting).error().has(Errc::closed_pipe));
  auto [data, end] = h.await(test::read_all(**buffered_stream));
  EXPECT_EQ(data, test::text("kept"));
  EXPECT_TRUE(end.has(Errc::end_of_stream));
  auto write = h.await((*buffered_stream)->write(boost::asio::buffer(buffer)));
  EXPECT_TRUE(!write && write.error().has(Errc::closed_pipe));
  auto accept = h.await(h.session->accept());
  EXPECT_TRUE(!accept && accept.error().has(Errc::closed_pipe));
  auto open = h.await(h.session->open());
  EXPECT_TRUE(!open && open.error().has(Errc::closed_pipe));
  EXPECT_TRUE(h.peer->writes.empty());  // no FIN for streams ended by the session's close
}

// close() drops unread data also when the stream had ended before it (the
// session's close, or both FINs): nothing is read from a stream closed here,
// and its data goes back to the budget.
TEST(Session, CloseDropsUnreadDataEvenOfAStreamThatHadEnded) {
  for (const bool session_ended : {true, false}) {
    SCOPED_TRACE(session_ended ? "after the session's close" : "after both FINs");
    Harness h;
    h.feed(test::concat(
        {frame_bytes(Command::SYN, 2), frame_bytes(Command::PSH, 2, test::text("unread"))}));
    auto accepted = h.await(h.session->accept());
    ASSERT_TRUE(accepted);
    StreamPtr stream = std::move(*accepted);
    h.settle();
    if (session_ended) {
      ASSERT_TRUE(h.await(h.session->close()));
    } else {
      ASSERT_TRUE(h.await(stream->close_write()));
      h.feed(frame_bytes(Command::FIN, 2));
      h.settle();
      ASSERT_EQ(h.session->stream_count(), 0u);
      ASSERT_LT(testing::receive_budget(*h.session), Harness::quiet_config().MaxReceiveBuffer);
    }
    auto closed = h.await(stream->close());
    EXPECT_TRUE(!closed && closed.error().has(Errc::closed_pipe));
    Bytes buffer(16);
    auto read = h.await(stream->read_some(boost::asio::buffer(buffer)));
    EXPECT_FALSE(read) << "read " << *read << " bytes after close";
    if (!session_ended) {
      EXPECT_EQ(testing::receive_budget(*h.session), Harness::quiet_config().MaxReceiveBuffer);
    }
  }
}

TEST(Session, TransportErrorsReachTheirCallers) {
  {
    SCOPED_TRACE("read failure");
    Harness h;
    h.feed(frame_bytes(Command::SYN, 2));
    auto accepted = h.await(h.session->accept());
    ASSERT_TRUE(accepted);
    Bytes buffer(4);
    auto reading = h.spawn((*accepted)->read_some(boost::asio::buffer(buffer)));
    h.settle();
    h.peer->fail_reads(support::Error("connection reset"));
    ASSERT_TRUE(test::run_until(h.ctx, [&] { return reading->has_value(); }));
    EXPECT_FALSE(**reading);
    auto accept = h.await(h.session->accept());
    EXPECT_EQ(accept.error().message(), "connection reset");
    // The failed transport closed the session, with the error as its reason.
    EXPECT_TRUE(h.session->is_closed());
    ASSERT_TRUE(h.session->failure().has_value());
    EXPECT_EQ(h.session->failure()->message(), "connection reset");
  }
  {
    SCOPED_TRACE("write failure");
    Harness h;
    h.feed(frame_bytes(Command::SYN, 2));
    auto accepted = h.await(h.session->accept());
    ASSERT_TRUE(accepted);
    h.peer->write_failure.emplace("broken pipe");
    Bytes data(100);
    auto write = h.await((*accepted)->write(boost::asio::buffer(data)));
    EXPECT_EQ(write.error().message(), "broken pipe");
    auto fin = h.await((*accepted)->close_write());
    EXPECT_FALSE(fin);
    auto open = h.await(h.session->open());
    EXPECT_EQ(open.error().message(), "broken pipe");
    EXPECT_TRUE(h.session->is_closed());
    ASSERT_TRUE(h.session->failure().has_value());
    EXPECT_EQ(h.session->failure()->message(), "broken pipe");
  }
}

TEST(Session, OpenRefusedAfterCloseAndWhenIdsRunOut) {
  {
    Harness h;
    testing::set_next_stream_id(*h.session, 4294967293u);
    auto last = h.await(h.session->open());
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)->id(), 4294967295u);
    for (int i = 0; i < 2; ++i) {  // refused, and refused again
      auto over = h.await(h.session->open());
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().message(), "stream id overflows, should start a new connection");
    }
    EXPECT_EQ(h.peer->writes.size(), 1u);
  }
  {
    Harness h;
    ASSERT_TRUE(h.await(h.session->close()));
    auto open = h.await(h.session->open());
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "io: read/write on closed pipe");
  }
}

TEST(Session, SynAndFinGiveUpAfterTheirLimitButFinStillLeaves) {
  Config config = Harness::quiet_config();
  config.ControlFrameTimeout = 20ms;
  Harness h(config);
  h.feed(test::concat({frame_bytes(Command::SYN, 2), frame_bytes(Command::SYN, 4)}));
  auto a = h.await(h.session->accept());
  auto b = h.await(h.session->accept());
  ASSERT_TRUE(a && b);

  h.peer->hold = true;  // the transport stops taking writes
  Bytes data(10, 0x61);
  auto write = h.spawn((*a)->write(boost::asio::buffer(data)));
  h.settle();  // the PSH is now being written, held
  auto open = h.await(h.session->open());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "timeout");
  auto fin = h.await((*b)->close_write());
  ASSERT_FALSE(fin);
  EXPECT_TRUE(fin.error().has(Errc::timeout));

  h.peer->release();
  ASSERT_TRUE(test::run_until(h.ctx, [&] { return write->has_value(); }));
  EXPECT_TRUE(**write);  // data frames have no limit: held far past 20 ms, still written
  h.settle();
  // The SYN given up on is withdrawn; the FIN still goes out.
  EXPECT_EQ(h.peer->writes,
            (std::vector<Bytes>{frame_bytes(Command::PSH, 2, data), frame_bytes(Command::FIN, 4)}));
}

}  // namespace
}  // namespace quorvantis::streammux
