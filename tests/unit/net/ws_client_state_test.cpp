// The WebSocket client's protocol state, stepped by hand: bytes in, steps
// out, no sockets.

#include "net/ws_client_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <vector>

#include "net/websocket_frame.hpp"
#include "support/condition.hpp"

namespace quorvantis::net::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Type = ReadStep::Type;
using Status = WsClientState::Status;
using Op = WsClientState::Op;
using CloseType = CloseStep::Type;
using std::chrono::seconds;

// A frame as a server sends it: unmasked, payload under 126 bytes.
Bytes frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  // Two header bytes suffice for these short payloads. Passing fin as false leaves the top bit
  // clear, which marks a fragment with more to follow.
  Bytes out(2 + payload.size());
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | opcode);
  out[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

// Joins frames into one wire image, so a test can present several of them as a single received
// buffer.
Bytes operator+(Bytes a, const Bytes& b) {
  for (std::uint8_t byte : b) a.push_back(byte);
  return a;
}

// Feeds `wire` to the state as a shell would: drops consumed bytes and hands
// out every data payload at once.
struct Stepper {
  explicit Stepper(Bytes bytes) : wire(std::move(bytes)) {}

  WsClientState state;
  Bytes wire;
  // Index of the first byte not yet consumed; next and take_payload both move it forward.
  std::size_t at{0};

  // For a data frame, consumed covers just the header, and the payload stays on the wire for
  // take_payload. A control frame is consumed whole, with its payload handed over in the step.
  ReadStep next() {
    ReadStep step = state.next_frame(std::span(wire).subspan(at));
    at += step.consumed;
    return step;
  }
  // Call only after a data_frame step, with the whole payload present in wire. It reports the
  // bytes to the state, which lets the state finish the frame and, if that frame was final, the
  // message.
  std::string take_payload() {
    const std::size_t n = static_cast<std::size_t>(state.frame_remaining());
    std::string out(reinterpret_cast<const char*>(wire.data() + at), n);
    at += n;
    state.payload_consumed(n);
    return out;
  }
};

// Walks a text message split in two with a ping and a pong between its halves, then an empty
// binary message. The control frames must not disturb the unfinished message.
TEST(WsClientState, ControlFramesBetweenDataAreAnsweredAndSkipped) {
  Stepper s(frame(wsframe::kText, "ab", false) + frame(wsframe::kPing, "p1") +
            frame(wsframe::kPong, "q1") + frame(wsframe::kContinuation, "cd") +
            frame(wsframe::kBinary, ""));
  ReadStep step = s.next();
  ASSERT_EQ(step.type, Type::data_frame);
  // Two bytes are the header alone; the payload "ab" is still unread.
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_EQ(s.state.message_type(), WsMessageType::text);
  EXPECT_EQ(s.take_payload(), "ab");
  EXPECT_TRUE(s.state.in_message());  // not final: the message goes on

  step = s.next();
  ASSERT_EQ(step.type, Type::send_pong);
  EXPECT_EQ(step.payload, "p1");
  // An empty error means the pong was written, and nullopt tells the caller to go on reading.
  EXPECT_EQ(s.state.pong_written({}), std::nullopt);

  step = s.next();
  // A pong needs no reply, so the step only passes its payload on.
  ASSERT_EQ(step.type, Type::pong);
  EXPECT_EQ(step.payload, "q1");

  ASSERT_EQ(s.next().type, Type::data_frame);
  EXPECT_EQ(s.take_payload(), "cd");
  EXPECT_FALSE(s.state.in_message());

  // An empty message ends with payload_consumed(0).
  ASSERT_EQ(s.next().type, Type::data_frame);
  EXPECT_EQ(s.state.message_type(), WsMessageType::binary);
  // Even with no payload the frame stays active until the caller reports zero bytes consumed.
  // Skipping that call would leave the message open.
  EXPECT_TRUE(s.state.frame_active());
  s.state.payload_consumed(0);
  EXPECT_FALSE(s.state.frame_active());
  EXPECT_FALSE(s.state.in_message());
  EXPECT_EQ(s.at, s.wire.size());
  // With the wire used up, an empty span asks for more input and is not treated as an end of
  // stream.
  EXPECT_EQ(s.next().type, Type::need_more);
  EXPECT_EQ(s.state.status(), Status::open);
}

TEST(WsClientState, PartialFramesAskForMoreWithoutConsuming) {
  const Bytes whole = frame(wsframe::kPing, "hello") + frame(wsframe::kBinary, "x");
  // The ping is two header bytes plus the five of "hello", so cuts 0 to 6 each leave it
  // incomplete. Nothing may be consumed then, because the caller has to present the same bytes
  // again with more behind them.
  for (std::size_t cut = 0; cut < 7; ++cut) {  // ping is 7 bytes
    WsClientState state;
    const ReadStep step = state.next_frame(std::span(whole).first(cut));
    EXPECT_EQ(step.type, Type::need_more) << cut;
    EXPECT_EQ(step.consumed, 0u) << cut;
  }
  WsClientState state;
  // Exactly seven bytes complete the ping, so it is answered without waiting for the frame behind
  // it.
  const ReadStep step = state.next_frame(std::span(whole).first(7));
  EXPECT_EQ(step.type, Type::send_pong);
  EXPECT_EQ(step.consumed, 7u);
}

// A violation takes two steps: send_close carries the code to write, and close_reply_written then
// yields the final failure. Reading fails at the first step, before the close has gone out.
TEST(WsClientState, PeerMisbehaviourSendsItsCloseCodeAndFailsBothWays) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint64_t limit;
    std::string close_payload;
    std::string text;  // empty: only the prefix is checked
  };
  // Close codes are big-endian: 0x03EA is 3 * 256 + 234 = 1002.
  const std::string protocol_error{"\x03\xEA", 2};  // 1002
  const std::vector<Case> cases = {
      {"continuation first", frame(wsframe::kContinuation, "x"), 0, protocol_error,
       "websocket: protocol error: continuation frame without a message"},
      {"message inside a fragmented one",
       frame(wsframe::kText, "a", false) + frame(wsframe::kBinary, "b"), 0, protocol_error,
       "websocket: protocol error: new message inside a fragmented one"},
      {"one-byte close", frame(wsframe::kClose, "x"), 0, protocol_error,
       "websocket: protocol error: bad close frame"},
      {"masked frame", Bytes{0x82, 0x81, 1, 2, 3, 4, 5}, 0, protocol_error, ""},
      {"over the read limit",
       frame(wsframe::kText, "abc", false) + frame(wsframe::kContinuation, "de"), 4,
       std::string{"\x03\xF1", 2}, "websocket: read limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stepper s(c.wire);
    // The limit counts the whole message, not one frame: 3 + 2 = 5 bytes exceed 4 although each
    // fragment fits. With a limit of 0 the leading one-byte fragment is still accepted, so 0 does
    // not restrict size.
    s.state.set_read_limit(c.limit);
    ReadStep step = s.next();
    // Some cases begin with a legal fragment, whose payload has to be taken before the offending
    // frame can be reached.
    while (step.type == Type::data_frame) {
      s.take_payload();
      step = s.next();
    }
    ASSERT_EQ(step.type, Type::send_close);
    EXPECT_EQ(step.payload, c.close_payload);
    // Reading has failed already; writers still may not send after the close.
    ASSERT_TRUE(s.state.read_error());
    EXPECT_EQ(s.state.status(), Status::failed);

    step = s.state.close_reply_written();
    ASSERT_EQ(step.type, Type::fail);
    // After a violation both directions are shut down, unlike an orderly close, where only sending
    // ends.
    EXPECT_EQ(step.shutdown, ReadStep::Shutdown::both);
    ASSERT_TRUE(step.error);
    if (c.text.empty()) {
      EXPECT_TRUE(step.error->message().starts_with("websocket: protocol error: "))
          << step.error->message();
    } else {
      EXPECT_EQ(step.error->message(), c.text);
    }
    // Only the read-limit case sets a nonzero limit, so it alone must carry message_too_big.
    EXPECT_EQ(step.error->has(WsErrc::message_too_big), c.limit != 0);
    auto refused = s.state.write_refusal(false);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->has(WsErrc::close_sent));
  }
}

// The reply repeats the two status bytes and drops the reason. Status 0x0FA0 is 15 * 256 + 160 =
// 4000, which has no name in the text. A close without a payload gets an empty reply and is
// reported as 1005, a code that is never sent on the wire.
TEST(WsClientState, PeerCloseIsEchoedWithItsStatusThenReadingEnds) {
  struct Case {
    std::string payload;
    std::string reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::string{"\x03\xE8", 2} + "bye", std::string{"\x03\xE8", 2},
       "websocket: close 1000 (normal): bye"},
      {std::string{"\x0F\xA0", 2}, std::string{"\x0F\xA0", 2}, "websocket: close 4000"},
      // The peer's reason may reach the terminal: control characters escaped.
      {std::string{"\x03\xE8", 2} + "bye\x1b]0;owned\x07", std::string{"\x03\xE8", 2},
       "websocket: close 1000 (normal): bye\\x1b]0;owned\\x07"},
      {"", "", "websocket: close 1005 (no status)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Stepper s(frame(wsframe::kClose, c.payload));
    ReadStep step = s.next();
    ASSERT_EQ(step.type, Type::send_close);
    EXPECT_EQ(step.payload, c.reply);
    // The state stays closing until the reply is reported as written; only then do the read error
    // and the closed status appear.
    EXPECT_EQ(s.state.status(), Status::closing);
    // While the reply is written the connection still counts as open to writers.
    EXPECT_FALSE(s.state.read_error());
    EXPECT_FALSE(s.state.write_refusal(true));

    step = s.state.close_reply_written();
    ASSERT_EQ(step.type, Type::fail);
    // Only the sending side is shut down, since the peer has already said it is finished.
    EXPECT_EQ(step.shutdown, ReadStep::Shutdown::send);
    EXPECT_EQ(step.error->message(), c.text);
    EXPECT_TRUE(step.error->has(WsErrc::close_received));
    EXPECT_EQ(s.state.read_error()->message(), c.text);
    EXPECT_EQ(s.state.status(), Status::closed);
    EXPECT_TRUE(s.state.received_close());
  }
}

TEST(WsClientState, AfterOurCloseNothingIsAnswered) {
  Stepper s(frame(wsframe::kPing, "p") + frame(wsframe::kClose, "\x03\xE8"));
  ASSERT_EQ(s.state.close_start(1000, "", TimePoint{}).type, CloseType::send_close);
  ASSERT_EQ(s.state.close_next({}).type, CloseType::read_to_close);
  EXPECT_EQ(s.state.status(), Status::closing);
  const ReadStep step = s.next();  // the ping is skipped, the close ends reading
  ASSERT_EQ(step.type, Type::fail);
  EXPECT_EQ(step.consumed, s.wire.size());
  EXPECT_EQ(step.shutdown, ReadStep::Shutdown::none);
  EXPECT_EQ(step.error->message(), "websocket: close 1000 (normal)");
  EXPECT_EQ(s.state.status(), Status::closed);
  EXPECT_EQ(s.state.received_close()->code, 1000);
}

TEST(WsClientState, SocketErrorsAreClassifiedByCode) {
  namespace aerr = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    Op op;
    bool timed_out;
    bool closed_locally;
    std::string text;
    std::error_code code;
    Status status;
  };
  const std::vector<Case> cases = {
      {"eof on read", aerr::eof, Op::read, false, false,
       "websocket: close 1006 (abnormal closure): unexpected EOF", WsErrc::close_received,
       Status::failed},
      {"tls truncated on read", boost::asio::ssl::error::stream_truncated, Op::read, false, false,
       "websocket: close 1006 (abnormal closure): unexpected EOF", WsErrc::close_received,
       Status::failed},
      {"eof on write", aerr::eof, Op::write, false, false, "write: connection closed",
       WsErrc::connection_lost, Status::failed},
      {"reset", aerr::connection_reset, Op::read, false, false, "read: connection reset by peer",
       WsErrc::connection_lost, Status::failed},
      {"broken pipe", aerr::broken_pipe, Op::write, false, false, "write: broken pipe",
       WsErrc::connection_lost, Status::failed},
      {"deadline passed", aerr::operation_aborted, Op::read, true, false,
       "websocket read: i/o timeout", support::Errc::timeout, Status::failed},
      {"closed here", aerr::operation_aborted, Op::write, false, true,
       "use of closed network connection", WsErrc::closed_connection, Status::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClientState state;
    if (c.timed_out) {
      ASSERT_TRUE(state.set_read_deadline(TimePoint{}));
      ASSERT_EQ(state.on_timer(TimePoint{}).action, TimerStep::Action::drop_link);
    }
    if (c.closed_locally) state.closed_locally();
    const support::Error error = state.io_failed(c.ec, c.op);
    EXPECT_EQ(error.message(), c.text);
    EXPECT_TRUE(error.has(c.code));
    EXPECT_EQ(state.read_error().has_value(), c.op == Op::read);
    if (c.op == Op::write) {
      auto refused = state.write_refusal(false);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->message(), c.text);  // later writes fail alike
    }
    EXPECT_EQ(state.status(), c.status);
  }
  // Anything else keeps its own code, for callers to classify.
  WsClientState state;
  const auto error = state.io_failed(aerr::host_unreachable, Op::read);
  EXPECT_TRUE(error.message().starts_with("websocket read: ")) << error.message();
  EXPECT_TRUE(error.has(std::error_code(boost::system::error_code(aerr::host_unreachable))));
}

TEST(WsClientState, FailedPongEndsReadingUnlessOurCloseWentFirst) {
  WsClientState state;
  // A pong refused because our close went first is no failure: reading continues, as the peer's
  // close may still arrive.
  EXPECT_EQ(state.pong_written(support::fail("websocket: close sent", WsErrc::close_sent)),
            std::nullopt);
  EXPECT_EQ(state.status(), Status::open);
  // Any other pong error, here a timeout, is returned to the caller and also kept as the read
  // error.
  auto error =
      state.pong_written(support::fail("websocket pong: i/o timeout", support::Errc::timeout));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->has(support::Errc::timeout));
  EXPECT_EQ(state.status(), Status::failed);
  EXPECT_EQ(state.read_error()->message(), "websocket pong: i/o timeout");
}

TEST(WsClientState, WritesAfterACloseOrACutFrameAreRefused) {
  WsClientState state;
  EXPECT_FALSE(state.write_refusal(false));

  // Closed here after a failed read: a writer not yet at the gate is let
  // through to report the read's story, one holding the gate is refused.
  state.read_failed(support::Error("read failed"));
  state.closed_locally();
  EXPECT_FALSE(state.write_refusal(false));
  auto refused = state.write_refusal(true);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->has(WsErrc::closed_connection));
  // Nobody is left to tell: a close sends nothing.
  EXPECT_EQ(state.close_start(1000, "", TimePoint{}).type, CloseType::finish);

  WsClientState cut;
  EXPECT_TRUE(cut.write_cut_short());
  EXPECT_FALSE(cut.write_cut_short());  // only the first asks for the close
  refused = cut.write_refusal(false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "websocket write: frame cut short");
  EXPECT_EQ(cut.status(), Status::failed);
}

// A close of our own, stepped as the shell carries it out: the close goes
// out, somebody reads until the peer's close arrives, then the link is read
// to its end (only when the peer answered: a lost link has nothing left).
TEST(WsClientState, OurCloseWaitsForThePeersAnswerThenTheEndOfTheLink) {
  struct Case {
    const char* name;
    bool reader_active;
    Bytes answer;  // what arrives after our close; empty: the link ends
    CloseType after_read;
  };
  const std::vector<Case> cases = {
      {"nobody reads, peer answers", false, frame(wsframe::kClose, "\x03\xE8"), CloseType::drain},
      {"a read is under way", true, frame(wsframe::kClose, "\x03\xE8"), CloseType::drain},
      {"link lost instead", false, {}, CloseType::finish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stepper s(c.answer);
    const TimePoint t0 = TimePoint{} + seconds(100);
    if (c.reader_active) s.state.reader_entered();
    CloseStep step = s.state.close_start(1001, "bye", t0);
    ASSERT_EQ(step.type, CloseType::send_close);
    EXPECT_EQ(step.payload, std::string("\x03\xE9", 2) + "bye");
    EXPECT_EQ(step.arm_at, t0 + seconds(1));    // when to give up on the peer
    EXPECT_EQ(s.state.status(), Status::open);  // until the close is written

    step = s.state.close_next({});
    EXPECT_EQ(step.type, c.reader_active ? CloseType::await_reader : CloseType::read_to_close);
    EXPECT_EQ(s.state.status(), Status::closing);
    // Writers are refused from now on.
    ASSERT_TRUE(s.state.write_refusal(false));
    EXPECT_TRUE(s.state.write_refusal(false)->has(WsErrc::close_sent));

    if (c.answer.empty()) {
      EXPECT_EQ(s.state.io_failed(boost::asio::error::eof, Op::read).message(),
                "websocket: close 1006 (abnormal closure): unexpected EOF");
    } else {
      const ReadStep read = s.next();
      ASSERT_EQ(read.type, Type::fail);
      EXPECT_EQ(read.error->message(), "websocket: close 1000 (normal)");
      EXPECT_EQ(s.state.status(), Status::closed);
    }
    if (c.reader_active) {
      EXPECT_TRUE(s.state.reader_left());  // wakes the closer
    }
    step = s.state.close_next({});
    ASSERT_EQ(step.type, c.after_read);
    if (step.type == CloseType::drain) step = s.state.close_next({});
    ASSERT_EQ(step.type, CloseType::finish);
    EXPECT_TRUE(step.result);
    s.state.closed_locally();
    EXPECT_NE(s.state.status(), Status::open);
    EXPECT_NE(s.state.status(), Status::closing);
  }
}

TEST(WsClientState, AfterThePeersCloseOursHasNothingToSend) {
  Stepper s(frame(wsframe::kClose, "\x03\xE8"));
  ASSERT_EQ(s.next().type, Type::send_close);
  (void)s.state.close_reply_written();
  EXPECT_EQ(s.state.status(), Status::closed);
  const CloseStep step = s.state.close_start(1000, "", TimePoint{});
  EXPECT_EQ(step.type, CloseType::finish);
  EXPECT_TRUE(step.result);
  EXPECT_FALSE(step.arm_at);
  EXPECT_EQ(s.state.status(), Status::closed);
}

// The peer never answers our close: at the deadline the connection is closed
// here, and the close still counts as done; the reader learns it was closed
// on this side. Before it, an earlier read deadline keeps its own time.
TEST(WsClientState, CloseGivesUpOnASilentPeerAtItsDeadline) {
  WsClientState state(seconds(2));
  const TimePoint t0 = TimePoint{} + seconds(50);
  EXPECT_EQ(state.set_read_deadline(t0 + seconds(10)), t0 + seconds(10));
  CloseStep step = state.close_start(1000, "", t0);
  EXPECT_EQ(step.arm_at, t0 + seconds(2));  // sooner than the armed timer
  EXPECT_EQ(state.close_next({}).type, CloseType::read_to_close);

  // A late wake-up of the timer before the deadline only arms it again.
  TimerStep tick = state.on_timer(t0 + seconds(1));
  EXPECT_EQ(tick.action, TimerStep::Action::none);
  EXPECT_EQ(tick.arm_at, t0 + seconds(2));
  tick = state.on_timer(t0 + seconds(2));
  EXPECT_EQ(tick.action, TimerStep::Action::close_now);
  state.closed_locally();
  const auto read = state.io_failed(boost::asio::error::operation_aborted, Op::read);
  EXPECT_TRUE(read.has(WsErrc::closed_connection)) << read.message();
  step = state.close_next({});
  ASSERT_EQ(step.type, CloseType::finish);
  EXPECT_TRUE(step.result);
  EXPECT_EQ(state.status(), Status::closed);
  // Closed here: the timer has nothing left to do.
  EXPECT_EQ(state.on_timer(t0 + seconds(20)).action, TimerStep::Action::none);
}

TEST(WsClientState, AFailedCloseWriteIsTheClosesResultUnlessACloseWentFirst) {
  WsClientState state;
  ASSERT_EQ(state.close_start(1000, "", TimePoint{}).type, CloseType::send_close);
  const support::Error broken("write: broken pipe", WsErrc::connection_lost);
  (void)state.io_failed(boost::asio::error::broken_pipe, Op::write);
  CloseStep step = state.close_next(support::fail(broken));
  ASSERT_EQ(step.type, CloseType::finish);
  ASSERT_FALSE(step.result);
  EXPECT_EQ(step.result.error().message(), "write: broken pipe");
  EXPECT_EQ(state.status(), Status::failed);

  // Another close got there first (the peer's answered): nothing failed.
  WsClientState raced;
  ASSERT_EQ(raced.close_start(1000, "", TimePoint{}).type, CloseType::send_close);
  step = raced.close_next(support::fail("websocket: close sent", WsErrc::close_sent));
  ASSERT_EQ(step.type, CloseType::finish);
  EXPECT_TRUE(step.result);
}

// The read deadline, stepped: it fires only once passed, moves later by the
// time reading was held back, and dropping the link makes reads time out.
TEST(WsClientState, ReadDeadlineCountsOnlyTimeNotHeldBack) {
  WsClientState state;
  const TimePoint t0 = TimePoint{} + seconds(1000);
  EXPECT_EQ(state.set_read_deadline(t0 + seconds(10)), t0 + seconds(10));
  // Moved later: the armed timer re-checks when it fires; no new arming.
  EXPECT_EQ(state.set_read_deadline(t0 + seconds(20)), std::nullopt);
  TimerStep tick = state.on_timer(t0 + seconds(10));
  EXPECT_EQ(tick.action, TimerStep::Action::none);
  EXPECT_EQ(tick.arm_at, t0 + seconds(20));

  state.hold_read_deadline(true, t0 + seconds(15));  // 5 s were left
  tick = state.on_timer(t0 + seconds(20));
  EXPECT_EQ(tick.action, TimerStep::Action::none);
  EXPECT_EQ(tick.arm_at, t0 + seconds(25));
  state.hold_read_deadline(false, t0 + seconds(22));  // held 7 s: due at 27 s
  tick = state.on_timer(t0 + seconds(25));
  EXPECT_EQ(tick.arm_at, t0 + seconds(27));
  EXPECT_EQ(state.status(), Status::open);

  tick = state.on_timer(t0 + seconds(27));
  EXPECT_EQ(tick.action, TimerStep::Action::drop_link);
  EXPECT_FALSE(tick.arm_at);
  EXPECT_EQ(state.status(), Status::failed);
  const auto read = state.io_failed(boost::asio::error::bad_descriptor, Op::read);
  EXPECT_EQ(read.message(), "websocket read: i/o timeout");
  EXPECT_TRUE(read.has(support::Errc::timeout));

  // A deadline already passed when the hold began is not saved by it.
  WsClientState late;
  ASSERT_TRUE(late.set_read_deadline(t0));
  late.hold_read_deadline(true, t0 + seconds(1));
  EXPECT_EQ(late.on_timer(t0 + seconds(1)).action, TimerStep::Action::drop_link);
}

// Callers test for the general condition and not for single codes, so each code must fall on the
// right side of it.
TEST(WsErrc, ClosedCodesAreClosedConnections) {
  for (WsErrc closed : {WsErrc::close_received, WsErrc::close_sent, WsErrc::closed_connection,
                        WsErrc::connection_lost}) {
    EXPECT_EQ(make_error_code(closed), support::Cond::connection_closed)
        << static_cast<int>(closed);
    // Adding context with wrap must not hide the code from IsConnClosed.
    EXPECT_TRUE(IsConnClosed(support::wrap("read", support::from_code(closed))));
  }
  // These errors do not mean that an established connection has ended, so a caller must not take
  // them for a closed one.
  for (WsErrc other : {WsErrc::bad_handshake, WsErrc::message_too_big, WsErrc::busy}) {
    EXPECT_NE(make_error_code(other), support::Cond::connection_closed) << static_cast<int>(other);
    EXPECT_FALSE(IsConnClosed(support::from_code(other)));
  }
}

}  // namespace
}  // namespace quorvantis::net::detail
