#include "streammux/session_core.hpp"

namespace quorvantis::streammux {

namespace detail {

// The shared_ptr parameter lives in this coroutine's frame and keeps the core alive across each
// suspension of receive(), which itself holds only a plain this.
asio::awaitable<void> SessionCore::receive_loop(std::shared_ptr<SessionCore> self) {
  try {
    co_await self->receive();
  } catch (...) {
    log_loop_exception("receive");
  }
}

asio::awaitable<void> SessionCore::receive() {
  std::span<const std::uint8_t> pending;
  for (;;) {
    if (closed_) co_return;
    if (pending.empty()) {
      if (frames_.at_frame_boundary()) {
        const bool go_on = co_await wait_for_budget();
        if (!go_on) co_return;
      }
      // A view into the transport's buffer: valid until the next read,
      // which only this loop makes.
      auto got = co_await transport_->read_view(kReadChunk);
      if (closed_) co_return;
      if (!got) {
        record_read_error(std::move(got.error()));
        co_return;
      }
      pending = *got;
    }
    while (!pending.empty()) {
      if (frames_.at_frame_boundary() && budget_ <= 0) {
        const bool go_on = co_await wait_for_budget();
        if (!go_on) co_return;
      }
      const FrameReader::Step step = frames_.next(pending);
      pending = pending.subspan(step.consumed);
      if (step.kind == FrameReader::Kind::payload) {
        if (rx_target_ != nullptr) rx_target_->deliver(step.payload);
      } else if (step.kind == FrameReader::Kind::header) {
        got_frame_ = true;
        ++frames_received_;
        HeaderAction action;
        while ((action = on_header(step.header)) == HeaderAction::wait_for_room) {
          // Held back until a stream is accepted: not the peer's silence.
          hold_reading(true);
          const bool go_on = co_await park_receiver();
          hold_reading(false);
          if (!go_on) co_return;
          got_frame_ = true;  // as after waiting for budget
        }
        if (action == HeaderAction::protocol_error) {
          record_protocol_error();
          co_return;
        }
      }
    }
  }
}

asio::awaitable<bool> SessionCore::wait_for_budget() {
  if (budget_ > 0) co_return !closed_;
  hold_reading(true);
  while (budget_ <= 0) {
    const bool go_on = co_await park_receiver();
    if (!go_on) {
      hold_reading(false);
      co_return false;
    }
  }
  hold_reading(false);
  // The peer looked silent only because we held back reading; count the
  // pause as activity, or a keepalive check falling between the readers
  // catching up and the next header would close a healthy session.
  got_frame_ = true;
  co_return !closed_;
}

asio::awaitable<bool> SessionCore::park_receiver() {
  if (closed_) co_return false;
  co_await recv_waiter_.async_park(asio::use_awaitable);
  co_return recv_waiter_.woken() && !closed_;
}

SessionCore::HeaderAction SessionCore::on_header(const FrameHeader& header) {
  // Cleared for each header, so payload for an unknown id cannot reach the stream of the frame
  // before it.
  rx_target_ = nullptr;
  if (header.version != version_) return HeaderAction::protocol_error;
  switch (static_cast<Command>(header.command)) {
    case Command::SYN: {
      if (header.length != 0) return HeaderAction::protocol_error;
      // A repeated SYN for a known id is ignored, and it is tested before the queue limit so that
      // it never waits for room.
      if (table_.contains(header.stream_id)) return HeaderAction::next;
      if (accept_queue_.size() >= kAcceptQueueLimit) return HeaderAction::wait_for_room;
      auto stream = std::make_unique<StreamImpl>(shared_from_this(), header.stream_id);
      // The table holds a plain pointer; the accept queue owns the stream until it is taken from
      // there.
      table_[header.stream_id] = stream.get();
      stream->in_table_ = true;
      accept_queue_.push_back(std::move(stream));
      wake_one(accept_waiters_);
      return HeaderAction::next;
    }
    case Command::FIN: {
      if (header.length != 0) return HeaderAction::protocol_error;
      // An unknown id is normal here: close() takes a stream off the table before the peer's FIN
      // may arrive.
      if (auto it = table_.find(header.stream_id); it != table_.end()) it->second->on_peer_fin();
      return HeaderAction::next;
    }
    case Command::PSH: {
      if (header.length == 0) return HeaderAction::next;
      if (auto it = table_.find(header.stream_id); it != table_.end()) rx_target_ = it->second;
      return HeaderAction::next;  // the payload follows; dropped without a target
    }
    case Command::NOP:
      return header.length == 0 ? HeaderAction::next : HeaderAction::protocol_error;
    default:
      return HeaderAction::protocol_error;  // UPD has no place in version 1
  }
}

void SessionCore::record_read_error(Error error) {
  if (read_error_) return;
  read_error_.emplace(std::move(error));
  wake_readers_and_acceptors();
  fail_session(*read_error_);
}

void SessionCore::record_protocol_error() {
  if (protocol_error_) return;
  protocol_error_.emplace(support::from_code(Errc::invalid_protocol));
  wake_readers_and_acceptors();
  fail_session(*protocol_error_);
}

void SessionCore::wake_readers_and_acceptors() {
  for (auto& [id, stream] : table_) wake_all(stream->readers_);
  wake_all(accept_waiters_);
}

}  // namespace detail
}  // namespace quorvantis::streammux
