#pragma once

// The WebSocket client connection's protocol state, without I/O: which frame
// is being read, the message it belongs to, control frames and the closing
// handshake, and which error a read or write ends with.
//
// The socket shell (websocket_conn.cpp) feeds it the bytes it has buffered
// and the outcome of its writes, and does what the returned ReadStep says:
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
// Status: open until a close message is sent or received (closing); closed
// once both went or the connection was closed on this side; failed after a
// protocol error, an oversized message, a time-out, a lost link or a write
// cut short.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/websocket_dial.hpp"
#include "support/error.hpp"

namespace quorvantis::net::detail {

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

class WsClientState {
 public:
  enum class Status { open, closing, closed, failed };
  enum class Op { read, write };

  Status status() const noexcept;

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
  // A frame was left half written: the peer is mid-frame, nothing more can be
  // sent. True when this is the first write failure (the shell then closes).
  bool write_cut_short();

  // ---- closing ---------------------------------------------------------

  // A close handshake of our own can start (nothing failed or closed yet).
  bool can_start_closing() const noexcept {
    return !read_error_ && !closed_locally_ && !write_error_;
  }
  void close_written() noexcept { close_sent_ = true; }
  bool close_sent() const noexcept { return close_sent_; }
  void closed_locally() noexcept { closed_locally_ = true; }
  bool is_closed_locally() const noexcept { return closed_locally_; }
  void timed_out() noexcept { timed_out_ = true; }
  // The peer's close (1006 for a link lost without one).
  const std::optional<WsCloseStatus>& received_close() const noexcept { return received_close_; }

 private:
  ReadStep on_control(std::uint8_t opcode, std::string payload, std::size_t consumed, bool& skip);
  ReadStep protocol_failure(int code, std::string text, std::size_t consumed);
  support::Error classify(const boost::system::error_code& ec, Op op);
  support::Error closed_error() const;

  bool in_message_{false};
  WsMessageType message_type_{WsMessageType::binary};
  std::uint64_t message_bytes_{0};
  bool frame_active_{false};
  bool frame_fin_{false};
  std::uint64_t frame_remaining_{0};
  std::uint64_t read_limit_{0};

  bool failed_{false};
  bool timed_out_{false};
  bool closed_locally_{false};
  bool close_sent_{false};
  std::optional<support::Error> read_error_;
  std::optional<support::Error> write_error_;
  std::optional<WsCloseStatus> received_close_;

  // What reading ends with once the close asked for has been written.
  std::optional<ReadStep> after_close_;
  bool record_after_close_{false};
};

}  // namespace quorvantis::net::detail
