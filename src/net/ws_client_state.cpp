#include "net/ws_client_state.hpp"

#include "net/websocket_errors.hpp"
#include "net/websocket_frame.hpp"
#include "support/strings.hpp"

namespace quorvantis::net::detail {

namespace {

const char* op_name(WsClientState::Op op) {
  return op == WsClientState::Op::read ? "read" : "write";
}

ReadStep make_step(ReadStep::Type type, std::size_t consumed, std::string payload = {}) {
  ReadStep step;
  step.type = type;
  step.consumed = consumed;
  step.payload = std::move(payload);
  return step;
}

ReadStep fail_step(support::Error error, ReadStep::Shutdown shutdown, std::size_t consumed) {
  ReadStep step;
  step.type = ReadStep::Type::fail;
  step.consumed = consumed;
  step.shutdown = shutdown;
  step.error.emplace(std::move(error));
  return step;
}

}  // namespace

// Status only moves forward: open, closing, then closed or failed for good.
void WsClientState::enter(Status next) noexcept {
  if (status_ == Status::closed || status_ == Status::failed) return;
  if (next == Status::closing && status_ != Status::open) return;
  status_ = next;
}

void WsClientState::update_closing() noexcept {
  if (close_sent_ && received_close_) {
    enter(Status::closed);
  } else if (close_sent_ || received_close_) {
    enter(Status::closing);
  }
}

ReadStep WsClientState::next_frame(std::span<const std::uint8_t> buffered) {
  std::size_t consumed = 0;
  for (;;) {
    // `consumed` covers only what earlier rounds finished. After a skipped empty ping of 2 bytes,
    // a partial header returns need_more with 2 consumed, and the partial bytes stay buffered.
    const auto rest = buffered.subspan(consumed);
    wsframe::FrameHeader header;
    std::string why;
    const auto parsed = wsframe::ParseServerHeader(rest, header, &why);
    if (parsed == wsframe::ParseStatus::need_more)
      return make_step(ReadStep::Type::need_more, consumed);
    if (parsed == wsframe::ParseStatus::protocol_error) {
      return protocol_failure(1002, "websocket: protocol error: " + why, consumed);
    }
    if (wsframe::IsControl(header.opcode)) {
      const std::size_t whole = header.header_size + static_cast<std::size_t>(header.length);
      // A control frame is taken only when complete; until then its header stays in the buffer and
      // is parsed again on the next call. The parser has already capped the payload at 125 bytes.
      if (rest.size() < whole) return make_step(ReadStep::Type::need_more, consumed);
      std::string payload(reinterpret_cast<const char*>(rest.data() + header.header_size),
                          header.length);
      consumed += whole;
      bool skip = false;
      ReadStep step = on_control(header.opcode, std::move(payload), consumed, skip);
      if (skip) continue;
      return step;
    }
    // Control frames may arrive between fragments and leave in_message_ alone; only data frames
    // are checked against it.
    if (header.opcode == wsframe::kContinuation) {
      if (!in_message_) {
        return protocol_failure(
            1002, "websocket: protocol error: continuation frame without a message", consumed);
      }
    } else {
      if (in_message_) {
        return protocol_failure(
            1002, "websocket: protocol error: new message inside a fragmented one", consumed);
      }
      in_message_ = true;
      message_type_ = header.opcode == wsframe::kText ? WsMessageType::text : WsMessageType::binary;
      message_bytes_ = 0;
    }
    // The declared length is added up over all fragments before any payload is read. With a limit
    // of 1000, fragments of 600 and 500 bytes fail at the second header, at 1100.
    message_bytes_ += header.length;
    if (read_limit_ != 0 && message_bytes_ > read_limit_) {
      return protocol_failure(1009, "", consumed);
    }
    frame_remaining_ = header.length;
    frame_fin_ = header.fin;
    frame_active_ = true;
    // Only the header is consumed. The payload stays in the buffer, and payload_consumed must
    // count it off before next_frame is called again.
    return make_step(ReadStep::Type::data_frame, consumed + header.header_size);
  }
}

ReadStep WsClientState::on_control(std::uint8_t opcode, std::string payload, std::size_t consumed,
                                   bool& skip) {
  if (opcode == wsframe::kPong) {
    return make_step(ReadStep::Type::pong, consumed, std::move(payload));
  }
  if (opcode == wsframe::kPing) {
    // After our close nothing more is sent, pongs included.
    if (close_sent_) {
      skip = true;
      return {};
    }
    return make_step(ReadStep::Type::send_pong, consumed, std::move(payload));
  }
  // A close message: status and reason, or no status at all (1005).
  if (payload.size() == 1) {
    return protocol_failure(1002, "websocket: protocol error: bad close frame", consumed);
  }
  WsCloseStatus status{1005, ""};
  if (payload.size() >= 2) {
    status.code =
        (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    status.reason = payload.substr(2);
  }
  received_close_ = status;
  update_closing();
  support::Error error(close_text(status.code, status.reason), WsErrc::close_received);
  if (close_sent_)
    return fail_step(read_failed(std::move(error)), ReadStep::Shutdown::none, consumed);
  // The reply carries the same status and no reason; nothing follows it. The
  // error is recorded once the reply is out, so that writers still see an
  // open connection while it is written.
  after_close_ = fail_step(std::move(error), ReadStep::Shutdown::send, 0);
  record_after_close_ = true;
  return make_step(ReadStep::Type::send_close, consumed,
                   status.code != 1005 ? payload.substr(0, 2) : std::string());
}

// The peer misbehaved (or sent an oversized message): reading fails at once,
// the close message with `code` goes out unless ours already did, and the link
// is dropped both ways.
ReadStep WsClientState::protocol_failure(int code, std::string text, std::size_t consumed) {
  support::Error error =
      code == 1009 ? support::Error("websocket: read limit exceeded", WsErrc::message_too_big)
                   : support::Error(std::move(text));
  enter(Status::failed);
  read_failed(error);
  ReadStep failure = fail_step(std::move(error), ReadStep::Shutdown::both, 0);
  if (close_sent_) {
    failure.consumed = consumed;
    return failure;
  }
  after_close_ = std::move(failure);
  record_after_close_ = false;
  return make_step(ReadStep::Type::send_close, consumed,
                   std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
}

ReadStep WsClientState::close_reply_written() {
  close_sent_ = true;
  update_closing();
  ReadStep step = std::move(*after_close_);
  after_close_.reset();
  if (record_after_close_) step.error = read_failed(std::move(*step.error));
  return step;
}

std::optional<support::Error> WsClientState::pong_written(const support::Status& sent) {
  if (sent || sent.error().has(WsErrc::close_sent)) return std::nullopt;
  enter(Status::failed);
  return read_failed(sent.error());
}

void WsClientState::payload_consumed(std::size_t n) noexcept {
  // `n` must not exceed the remaining count, which is unsigned and would wrap around.
  frame_remaining_ -= n;
  if (frame_remaining_ != 0) return;
  frame_active_ = false;
  // After a fragment without the final flag the message stays open, so that next_frame accepts the
  // continuation.
  if (frame_fin_) in_message_ = false;
}

// Returns the recorded error, which may differ from the one passed in.
support::Error WsClientState::read_failed(support::Error error) {
  if (!read_error_) read_error_.emplace(std::move(error));
  return *read_error_;
}

support::Error WsClientState::io_failed(const boost::system::error_code& ec, Op op) {
  if (!closed_locally_) enter(Status::failed);
  if (op == Op::read) return read_failed(classify(ec, op));
  if (!write_error_) write_error_.emplace(classify(ec, op));
  return *write_error_;
}

bool WsClientState::write_cut_short() {
  if (write_error_) return false;
  enter(Status::failed);
  write_error_.emplace("websocket write: frame cut short", WsErrc::connection_lost);
  return true;
}

std::optional<support::Error> WsClientState::write_refusal(bool gate_held) const {
  if (write_error_) return *write_error_;
  // After a local close, a writer without the gate is not refused here if a read error is already
  // recorded; one holding the gate is refused in either case.
  if (close_sent_ || (closed_locally_ && (gate_held || !read_error_))) return closed_error();
  return std::nullopt;
}

support::Error WsClientState::closed_error() const {
  // When both happened, the sent close decides which error is given.
  if (closed_locally_ && !close_sent_) {
    return support::Error("use of closed network connection", WsErrc::closed_connection);
  }
  return support::Error("websocket: close sent", WsErrc::close_sent);
}

support::Error WsClientState::classify(const boost::system::error_code& ec, Op op) {
  const std::string name = op_name(op);
  if (timed_out_)
    return support::Error("websocket " + name + ": i/o timeout", support::Errc::timeout);
  if (closed_locally_) {
    return support::Error("use of closed network connection", WsErrc::closed_connection);
  }
  if (is_end_of_data(ec)) {
    if (op == Op::read) {
      received_close_ = WsCloseStatus{1006, ""};
      update_closing();
      return support::Error(close_text(1006, "unexpected EOF"), WsErrc::close_received);
    }
    return support::Error(name + ": connection closed", WsErrc::connection_lost);
  }
  if (is_connection_lost(ec)) {
    return support::Error(name + ": " + support::lower_first(ec.message()),
                          WsErrc::connection_lost);
  }
  return support::Error("websocket " + name + ": " + support::lower_first(ec.message()),
                        std::error_code(ec));
}

// ---- closing ---------------------------------------------------------------

void WsClientState::closed_locally() noexcept {
  closed_locally_ = true;
  enter(Status::closed);
  read_deadline_ = TimePoint::max();
  timer_.reset();  // the shell cancels it
}

CloseStep WsClientState::close_start(int code, std::string_view reason, TimePoint now) {
  // Our close went out before (ours, or the answer to the peer's): only the
  // network connection is left. After a failure there is nobody to tell.
  if (close_sent_ || read_error_ || closed_locally_ || write_error_) {
    return finish(support::Status{});
  }
  close_phase_ = ClosePhase::sending;
  close_deadline_ = now + close_timeout_;
  CloseStep step;
  step.type = CloseStep::Type::send_close;
  step.payload = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  step.payload += reason;
  step.arm_at = want_timer(close_deadline_);
  return step;
}

CloseStep WsClientState::close_next(const support::Status& outcome) {
  // Given up (on_timer): the connection is closed already, which ended the
  // step under way; running out of time is no failure of the close.
  if (close_gave_up_) return finish(support::Status{});
  CloseStep step;
  switch (close_phase_) {
    case ClosePhase::sending:
      close_sent_ = true;
      update_closing();
      if (!outcome) {
        if (outcome.error().has(WsErrc::close_sent)) return finish(support::Status{});
        return finish(outcome);
      }
      if (read_error_) return finish(support::Status{});
      close_phase_ = ClosePhase::awaiting_peer;
      step.type = reader_active_ ? CloseStep::Type::await_reader : CloseStep::Type::read_to_close;
      return step;
    case ClosePhase::awaiting_peer:
      // The server closes the TCP connection after its answer; waiting for
      // that lets it finish its side of the handshake.
      if (received_close_ && received_close_->code != 1006) {
        close_phase_ = ClosePhase::draining;
        step.type = CloseStep::Type::drain;
        return step;
      }
      return finish(support::Status{});
    default:
      return finish(support::Status{});
  }
}

CloseStep WsClientState::finish(support::Status result) {
  close_phase_ = ClosePhase::done;
  close_sent_ = true;
  update_closing();
  CloseStep step;
  step.type = CloseStep::Type::finish;
  step.result = std::move(result);
  return step;
}

// ---- time ------------------------------------------------------------------

std::optional<TimePoint> WsClientState::want_timer(TimePoint at) noexcept {
  if (timer_ && *timer_ <= at) return std::nullopt;
  timer_ = at;
  return at;
}

std::optional<TimePoint> WsClientState::set_read_deadline(TimePoint deadline) noexcept {
  read_deadline_ = deadline;
  if (deadline == TimePoint::max() || closed_locally_) return std::nullopt;
  // The timer re-checks the deadline when it expires, so a deadline that
  // only moves later needs no timer operation.
  return want_timer(deadline);
}

void WsClientState::hold_read_deadline(bool held, TimePoint now) noexcept {
  if (held == holding_) return;
  holding_ = held;
  if (held) {
    held_since_ = now;
    return;
  }
  if (read_deadline_ == TimePoint::max()) return;
  const auto moved = now - held_since_;
  read_deadline_ =
      read_deadline_ > TimePoint::max() - moved ? TimePoint::max() : read_deadline_ + moved;
}

TimerStep WsClientState::on_timer(TimePoint now) noexcept {
  timer_.reset();
  TimerStep step;
  if (closed_locally_) return step;
  const bool closing = close_phase_ != ClosePhase::none && close_phase_ != ClosePhase::done;
  if (closing && now >= close_deadline_) {
    close_gave_up_ = true;
    step.action = TimerStep::Action::close_now;
    return step;
  }
  std::optional<TimePoint> next;
  if (read_deadline_ != TimePoint::max() && !timed_out_) {
    if (holding_ && read_deadline_ > held_since_) {
      // What was left when the hold began is still left.
      next = now + (read_deadline_ - held_since_);
    } else if (now < read_deadline_) {
      next = read_deadline_;
    } else {
      // The pending or next read fails with a time-out.
      timed_out_ = true;
      enter(Status::failed);
      step.action = TimerStep::Action::drop_link;
    }
  }
  if (closing && (!next || close_deadline_ < *next)) next = close_deadline_;
  if (next) step.arm_at = want_timer(*next);
  return step;
}

}  // namespace quorvantis::net::detail
