#include "streammux/session_core.hpp"

namespace quorvantis::streammux {

namespace detail {

// ---- streams ----------------------------------------------------------------

StreamImpl::~StreamImpl() { core_->release(*this); }

asio::awaitable<Result<std::size_t>> StreamImpl::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  bool waited = false;
  for (;;) {
    if (reset_) co_return stream_reset();
    if (!rx_.empty()) {
      const std::size_t n =
          rx_.take({static_cast<std::uint8_t*>(buffer.data()), buffer.size()}, core_->pool());
      core_->return_budget(n);
      core_->after_taken(*this);
      co_return n;
    }
    if (read_finished_) co_return end_of_stream();
    if (dead_) co_return waited ? closed_pipe() : end_of_stream();
    if (core_->read_error()) co_return support::fail(*core_->read_error());
    if (core_->protocol_error()) co_return support::fail(*core_->protocol_error());
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (cancelled) co_return canceled();
    ReadWaiter waiter(core_->executor(), buffer);
    readers_.push_back(waiter);
    co_await waiter.async_park(asio::use_awaitable);
    if (waiter.filled > 0) co_return waiter.filled;
    if (!waiter.woken()) co_return canceled();
    waited = true;
  }
}

asio::awaitable<Result<std::size_t>> StreamImpl::read_buffers(std::span<asio::const_buffer> out) {
  if (out.empty()) co_return 0;
  bool waited = false;
  for (;;) {
    if (reset_) co_return stream_reset();
    if (!rx_.empty()) co_return view_queued(out);
    if (read_finished_) co_return end_of_stream();
    if (dead_) co_return waited ? closed_pipe() : end_of_stream();
    if (core_->read_error()) co_return support::fail(*core_->read_error());
    if (core_->protocol_error()) co_return support::fail(*core_->protocol_error());
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (cancel_requested(state)) co_return canceled();
    // Parked without a buffer: arriving data is queued, then this reader woken.
    ReadWaiter waiter(core_->executor(), asio::mutable_buffer{});
    readers_.push_back(waiter);
    co_await waiter.async_park(asio::use_awaitable);
    if (!waiter.woken()) co_return canceled();
    waited = true;
  }
}

std::size_t StreamImpl::view_queued(std::span<asio::const_buffer> out) {
  // A plain function: its scratch array lives on the stack, not in the frame
  // of every parked reader.
  std::array<std::span<const std::uint8_t>, 16> views;
  const std::size_t count = rx_.peek(std::span(views.data(), std::min(views.size(), out.size())));
  for (std::size_t i = 0; i < count; ++i) out[i] = asio::buffer(views[i].data(), views[i].size());
  viewed_ = true;
  return count;
}

void StreamImpl::consume(std::size_t n) {
  viewed_ = false;
  if (clear_on_consume_) {
    clear_on_consume_ = false;
    core_->return_budget(rx_.clear(core_->pool()));
    return;
  }
  n = std::min(n, rx_.size());
  rx_.consume(n, core_->pool());
  core_->return_budget(n);
  if (n > 0) core_->after_taken(*this);
}

void StreamImpl::deliver(std::span<const std::uint8_t> data) {
  if (rx_.empty()) {
    // Nothing is queued before this data, so a parked reader takes it directly.
    while (!data.empty() && !readers_.empty()) {
      auto& reader = static_cast<ReadWaiter&>(readers_.front());
      readers_.pop_front();
      // A reader of views parks without a buffer: it is only woken.
      const std::size_t n = std::min(reader.buffer.size(), data.size());
      if (n > 0) std::memcpy(reader.buffer.data(), data.data(), n);
      reader.filled = n;
      reader.wake();
      data = data.subspan(n);
    }
  }
  if (!data.empty()) {
    rx_.append(data, core_->pool());
    core_->take_budget(data.size());
    core_->after_queued(*this);
  }
}

void StreamImpl::on_peer_fin() {
  read_finished_ = true;
  wake_all(readers_);
  core_->finish_if_done(*this);
}

FrameHeader StreamImpl::data_header(std::size_t n) const {
  return FrameHeader{core_->version(), static_cast<std::uint8_t>(Command::PSH),
                     static_cast<std::uint16_t>(n), id_};
}

asio::awaitable<Result<std::size_t>> StreamImpl::write(asio::const_buffer data) {
  if (data.size() == 0) co_return 0;
  if (write_closed_ || dead_) co_return closed_pipe();
  const auto* next = static_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  const std::size_t max_frame = core_->max_frame();
  bool sent_directly = false;
  while (left > 0) {
    if (sent_directly) {
      // Other streams ready to send get their turn before our next frame:
      // once they queue frames, the sender takes turns between us.
      co_await asio::post(core_->executor(), asio::use_awaitable);
    }
    // A concurrent close_write or close may have queued FIN meanwhile.
    if (write_closed_ || dead_) co_return closed_pipe();
    if (left > max_frame) {
      // Several frames' worth: when this writer may write directly, its next
      // frames go in one transport write (one system call, not one each).
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (core_->may_write_directly(state)) {
        std::array<OutFrame, kMaxDirectFrames> frames;
        std::size_t count = 0;
        std::size_t batched = 0;
        while (count < frames.size() && batched < left) {
          const std::size_t n = std::min(left - batched, max_frame);
          frames[count].set(data_header(n), next + batched, n);
          batched += n;
          ++count;
        }
        sent_directly = true;
        auto sent = co_await core_->write_directly(std::span(frames.data(), count));
        if (!sent) co_return support::fail(std::move(sent.error()));
        next += batched;
        left -= batched;
        continue;
      }
    }
    const std::size_t n = std::min(left, max_frame);
    OutFrame frame(data_header(n), next, n);
    auto sent = co_await core_->send_frame(send_queue_, frame, nullptr,
                                           Waiter::clock::time_point::max(), &sent_directly);
    if (!sent) co_return support::fail(std::move(sent.error()));
    next += n;
    left -= n;
  }
  co_return data.size();
}

asio::awaitable<Status> StreamImpl::close_write() {
  if (reset_) co_return Status{};  // the reset sent the FIN
  if (write_closed_ || dead_) co_return closed_pipe();
  write_closed_ = true;
  Status status = co_await core_->send_fin(*this);
  core_->finish_if_done(*this);
  co_return status;
}

asio::awaitable<Status> StreamImpl::close() {
  const bool ended = dead_;
  dead_ = true;
  // Unread data goes even when the stream had ended before (the session's
  // end, or both FINs): nothing is read from a stream closed here.
  core_->unwatch(*this);
  if (viewed_) {
    clear_on_consume_ = true;  // a reader still writes from the queued blocks
  } else {
    core_->return_budget(rx_.clear(core_->pool()));
  }
  if (ended) co_return closed_pipe();
  write_closed_ = true;
  wake_all(readers_);
  // Off the table before waiting for the FIN: later data for this id is dropped.
  core_->remove(*this);
  co_return co_await core_->send_fin(*this);
}

}  // namespace detail
}  // namespace quorvantis::streammux
