#pragma once

// The WebSocket client connection's protocol state, without I/O: which frame
// is being read, the message it belongs to, control frames, the closing
// handshake, the read deadline, and which error a read or write ends with.
// Time is an input (every call that needs it takes `now`), and so is
// cancellation (closed_locally, write_cut_short); what the core wants done at
// a later time comes out as the expiry of the shell's one timer.
//
// The socket shell (websocket_conn.cpp) feeds it the bytes it has buffered
// and the outcome of its writes, and does what the returned steps say:
//
//   for (;;) {
//     ReadStep step = state.next_frame(buffered);
//     consume(step.consumed);
//     switch (step.type) {
//       case need_more:  read from the socket, loop
//       case data_frame: the payload follows (frame_remaining() bytes)
//       case pong:       hand step.payload to the pong handler, loop
//       case send_pong:  write it, then pong_written(outcome): an error ends the read
//       case send_close: write it, then step = close_reply_written(), which is a fail
//       case fail:       shut the socket down as step.shutdown says, end with step.error
//     }
//   }
//
//   CloseStep c = state.close_start(code, reason, now);   // close() of our own
//   while (c.type != finish) { carry out c; c = state.close_next(outcome, reader_active); }
//   close the socket; the close's result is c.result
//
//   timer fired: TimerStep t = state.on_timer(now); close the socket as
//   t.action says; arm again at t.arm_at when it has one.
//
// Status is kept as the state itself: open until a close message is sent or
// received (closing); closed once both went or the connection was closed on
// this side; failed after a protocol error, an oversized message, a time-out,
// a lost link or a write cut short. Closed and failed are final.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/websocket_dial.hpp"
#include "support/error.hpp"

namespace quorvantis::net::detail {

using TimePoint = Clock::time_point;

struct ReadStep {
  enum class Type { need_more, data_frame, pong, send_pong, send_close, fail };
  enum class Shutdown { none, send, both };

  Type type{Type::need_more};
  // Bytes at the front of the buffer that this step used up (headers and
  // whole control frames); the shell drops them before acting.
  std::size_t consumed{0};
  std::string payload;  // pong, send_pong, send_close
  Shutdown shutdown{Shutdown::none};
  std::optional<support::Error> error;  // fail
};

// One step of a close() of our own.
struct CloseStep {
  enum class Type {
    send_close,     // write a close message with `payload`
    await_reader,   // the running read will see the peer's close: wait for it to end
    read_to_close,  // nobody reads: read (and drop) messages until reading fails
    drain,          // the peer answered: read the socket until it ends
    finish,         // close the socket; the close ends with `result`
  };
  Type type{Type::finish};
  std::string payload;
  support::Status result;
  // The timer must expire at this time (sooner than it would).
  std::optional<TimePoint> arm_at;
};

struct TimerStep {
  enum class Action {
    none,
    drop_link,  // the read deadline passed: close the socket (reads fail with a time-out)
    close_now,  // the peer's close did not come in time: close the connection here
  };
  Action action{Action::none};
  std::optional<TimePoint> arm_at;  // expire again then
};

class WsClientState {
 public:
  enum class Status { open, closing, closed, failed };
  enum class Op { read, write };

  // `close_timeout`: how long a close() of our own waits for the peer's close.
  explicit WsClientState(Duration close_timeout = std::chrono::seconds(1))
      : close_timeout_(close_timeout) {}

  Status status() const noexcept { return status_; }

  // ---- reading ---------------------------------------------------------

  // Largest incoming message; 0 = no limit.
  void set_read_limit(std::uint64_t bytes) noexcept { read_limit_ = bytes; }

  // Looks at the buffered bytes for the next data frame, skipping pings
  // that need no answer. Call while !frame_active().
  ReadStep next_frame(std::span<const std::uint8_t> buffered);
  // The pong asked for by send_pong was written (or not): an error other than
  // an earlier close ends reading.
  std::optional<support::Error> pong_written(const support::Status& sent);
  // The close asked for by send_close was written (or not): reading ends.
  ReadStep close_reply_written();

  bool frame_active() const noexcept { return frame_active_; }
  std::uint64_t frame_remaining() const noexcept { return frame_remaining_; }
  // `n` payload bytes of the current frame were handed out; the frame ends
  // with its last byte (an empty frame ends with payload_consumed(0)).
  void payload_consumed(std::size_t n) noexcept;
  bool in_message() const noexcept { return in_message_; }
  WsMessageType message_type() const noexcept { return message_type_; }

  // A read begins or ends; a close of our own waiting for it is woken when
  // reader_left() says so (reading has failed).
  void reader_entered() noexcept { reader_active_ = true; }
  bool reader_left() noexcept {
    reader_active_ = false;
    return read_error_.has_value();
  }
  bool reader_active() const noexcept { return reader_active_; }

  // ---- errors ----------------------------------------------------------

  // The error that ended reading; every later read fails with it.
  const std::optional<support::Error>& read_error() const noexcept { return read_error_; }
  // A read or write of the socket failed with `ec`: the error it ends with
  // (recorded for later calls). End of data on a read counts as close 1006.
  support::Error io_failed(const boost::system::error_code& ec, Op op);
  // Reading ends with `error` (the first recorded wins).
  support::Error read_failed(support::Error error);

  // ---- writing ---------------------------------------------------------

  // Why a frame may not be written now, if it may not. `gate_held`: the
  // writer already holds the write side (a close in the meantime counts then
  // even after a failed read).
  std::optional<support::Error> write_refusal(bool gate_held) const;
  // A frame was left half written (its write was cancelled): the peer is
  // mid-frame, nothing more can be sent. True when this is the first write
  // failure (the shell then closes).
  bool write_cut_short();

  // ---- closing ---------------------------------------------------------

  // A close() of our own with `code` and `reason` begins at `now`.
  CloseStep close_start(int code, std::string_view reason, TimePoint now);
  // The step before ended (`outcome`: the close message's write; ignored
  // after the other steps).
  CloseStep close_next(const support::Status& outcome);
  bool close_sent() const noexcept { return close_sent_; }
  // The connection is closed on this side (close_now, or the end of close()).
  void closed_locally() noexcept;
  bool is_closed_locally() const noexcept { return closed_locally_; }
  // The peer's close (1006 for a link lost without one).
  const std::optional<WsCloseStatus>& received_close() const noexcept { return received_close_; }

  // ---- time ------------------------------------------------------------

  // Absolute read deadline; TimePoint::max() removes it. When it passes the
  // link is dropped and reads fail with a time-out.
  std::optional<TimePoint> set_read_deadline(TimePoint deadline) noexcept;
  // While held, the time does not count against the read deadline, which
  // moves later by that much on release.
  void hold_read_deadline(bool held, TimePoint now) noexcept;
  // The shell's timer expired at `now`.
  TimerStep on_timer(TimePoint now) noexcept;

 private:
  enum class ClosePhase { none, sending, awaiting_peer, draining, done };

  ReadStep on_control(std::uint8_t opcode, std::string payload, std::size_t consumed, bool& skip);
  ReadStep protocol_failure(int code, std::string text, std::size_t consumed);
  support::Error classify(const boost::system::error_code& ec, Op op);
  support::Error closed_error() const;
  void enter(Status next) noexcept;
  void update_closing() noexcept;
  CloseStep finish(support::Status result);
  // Asks for the timer at `at` unless it expires sooner already.
  std::optional<TimePoint> want_timer(TimePoint at) noexcept;

  Status status_{Status::open};

  bool in_message_{false};
  WsMessageType message_type_{WsMessageType::binary};
  std::uint64_t message_bytes_{0};
  bool frame_active_{false};
  bool frame_fin_{false};
  std::uint64_t frame_remaining_{0};
  std::uint64_t read_limit_{0};
  bool reader_active_{false};

  bool timed_out_{false};
  bool closed_locally_{false};
  bool close_sent_{false};
  std::optional<support::Error> read_error_;
  std::optional<support::Error> write_error_;
  std::optional<WsCloseStatus> received_close_;

  // What reading ends with once the close asked for has been written.
  std::optional<ReadStep> after_close_;
  bool record_after_close_{false};

  // A close() of our own.
  Duration close_timeout_;
  ClosePhase close_phase_{ClosePhase::none};
  TimePoint close_deadline_{TimePoint::max()};
  bool close_gave_up_{false};

  // Read deadline; while held, held_since_ is when the hold began.
  TimePoint read_deadline_{TimePoint::max()};
  bool holding_{false};
  TimePoint held_since_{};
  // When the shell's timer expires, if it is armed.
  std::optional<TimePoint> timer_;
};

}  // namespace quorvantis::net::detail
