#include "streammux/session_core.hpp"

namespace quorvantis::streammux {

namespace detail {

asio::awaitable<Result<std::size_t>> SessionCore::send_frame(SendQueue& queue, OutFrame& frame,
                                                             std::unique_ptr<OutFrame> owned,
                                                             Waiter::clock::time_point deadline,
                                                             bool* sent_directly) {
  if (sent_directly != nullptr) *sent_directly = false;
  if (closed_) co_return closed_pipe();
  if (write_error_) co_return support::fail(*write_error_);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = cancel_requested(state);
  if (cancelled) co_return canceled();
  if (scheduler_.size() >= kSendQueueLimit) {
    Waiter room(executor_);
    while (scheduler_.size() >= kSendQueueLimit) {
      space_waiters_.push_back(room);
      co_await room.async_park(asio::use_awaitable, deadline);
      if (room.outcome() == Waiter::Outcome::timed_out) co_return timed_out();
      if (room.outcome() == Waiter::Outcome::cancelled) co_return canceled();
      if (closed_) co_return closed_pipe();
      if (write_error_) co_return support::fail(*write_error_);
    }
  }
  // A caller that can be cancelled queues its frame: a frame taken by the
  // sender is written whole even if its writer stops waiting, which a
  // direct write cut short by the cancellation could not promise. With
  // several streams open a lone frame is queued too: the writers woken in
  // one turn of the io loop (by one readiness wait's answers, say) then
  // share one transport write instead of making one each.
  if (!owned && deadline == Waiter::clock::time_point::max() && table_.size() <= 1 &&
      may_write_directly(state)) {
    if (sent_directly != nullptr) *sent_directly = true;
    co_return co_await write_directly(std::span(&frame, 1));
  }
  if (owned) {
    owned->owned = true;
    (void)owned.release();
  }
  FrameWaiter waiter(executor_, scheduler_, frame);
  scheduler_.push(queue, frame);
  sender_idle_.wake();
  co_await waiter.async_park(asio::use_awaitable, deadline);
  switch (waiter.outcome()) {
    case Waiter::Outcome::woken:
      co_return waiter.take_result();
    case Waiter::Outcome::timed_out:
      co_return timed_out();
    default:
      co_return canceled();
  }
}

bool SessionCore::may_write_directly(const asio::cancellation_state& state) const noexcept {
  // The scheduler has to be empty as well as the transport free, or a direct write would overtake
  // frames that were queued earlier.
  return !closed_ && !write_error_ && !transport_writing_ && scheduler_.empty() &&
         !state.slot().is_connected();
}

asio::awaitable<Result<std::size_t>> SessionCore::write_directly(std::span<OutFrame> frames) {
  transport_writing_ = true;
  // Runs on every way out, an exception included. The send loop parks while transport_writing_ is
  // set, so frames queued during this write would stay there if it were not woken here.
  struct Release {
    SessionCore& core;
    ~Release() {
      core.transport_writing_ = false;
      if (!core.scheduler_.empty()) core.sender_idle_.wake();
    }
  } release{*this};
  std::array<std::array<asio::const_buffer, 2>, kMaxDirectFrames> buffers;
  std::array<std::span<const asio::const_buffer>, kMaxDirectFrames> units;
  // Frames beyond kMaxDirectFrames are not sent, so callers pass at most that many; write() sizes
  // its array by the same constant.
  const std::size_t count = std::min(frames.size(), kMaxDirectFrames);
  for (std::size_t i = 0; i < count; ++i) {
    const OutFrame& frame = frames[i];
    buffers[i] = {asio::buffer(frame.header), asio::buffer(frame.payload, frame.size)};
    units[i] = std::span<const asio::const_buffer>(buffers[i].data(), frame.size > 0 ? 2 : 1);
  }
  Result<std::size_t> written;
  if (count == 1) {
    written = co_await transport_->write(units[0]);
  } else {
    written = co_await transport_->write_batch(std::span(units.data(), count));
  }
  if (!written) {
    // Passes a copy, which leaves the error intact for the move on the next line.
    record_write_error(written.error());
    co_return support::fail(std::move(written.error()));
  }
  // Callers count payload only. Three frames of 100 bytes write 300 + 3 * kHeaderSize bytes and
  // return 300.
  const std::size_t headers = count * kHeaderSize;
  co_return *written >= headers ? *written - headers : 0;
}

asio::awaitable<Status> SessionCore::send_fin(StreamImpl& stream) {
  auto frame = std::make_unique<OutFrame>(
      FrameHeader{version_, static_cast<std::uint8_t>(Command::FIN), 0, stream.id_}, nullptr, 0);
  // Taken before the call because argument order is unspecified: `*frame` inside the call could be
  // evaluated after the pointer was moved away.
  OutFrame& ref = *frame;
  auto sent = co_await send_frame(stream.send_queue_, ref, std::move(frame), control_deadline());
  if (!sent) co_return support::fail(std::move(sent.error()));
  co_return Status{};
}

asio::awaitable<void> SessionCore::send_loop(std::shared_ptr<SessionCore> self) {
  SendBatch batch;
  try {
    co_await self->send(batch);
  } catch (...) {
    log_loop_exception("send");
    for (std::size_t i = 0; i < batch.count; ++i)
      self->finish_frame(*batch.frames[i], closed_pipe());
  }
}

asio::awaitable<void> SessionCore::send(SendBatch& batch) {
  std::array<std::array<asio::const_buffer, 2>, kMaxSenderFrames> buffers;
  std::array<std::span<const asio::const_buffer>, kMaxSenderFrames> units;
  bool yielded = false;
  for (;;) {
    if (closed_ || write_error_) co_return;
    if (transport_writing_) {
      // A writer is sending its frame directly and wakes us when done.
      co_await sender_idle_.async_park(asio::use_awaitable);
      if (!sender_idle_.woken()) co_return;
      continue;
    }
    if (scheduler_.empty()) {
      if (!yielded) {
        // The writers woken by the last results are queued ahead of this
        // step and usually queue their next frames before it runs; taking
        // those here saves a park and a wake (one scheduler round each).
        // Nothing waits longer: a frame queued meanwhile goes at once.
        yielded = true;
        co_await asio::post(executor_, asio::use_awaitable);
        continue;
      }
      yielded = false;
      co_await sender_idle_.async_park(asio::use_awaitable);
      if (!sender_idle_.woken()) co_return;
      continue;
    }
    yielded = false;
    // Every frame that is ready, round robin, up to the batch bound: with
    // many streams busy their frames share one transport write.
    std::size_t bytes = 0;
    batch.count = 0;
    while (batch.count < kMaxSenderFrames && bytes < kMaxSenderBytes) {
      OutFrame* frame = scheduler_.pop();
      if (frame == nullptr) break;
      buffers[batch.count] = {asio::buffer(frame->header),
                              asio::buffer(frame->payload, frame->size)};
      units[batch.count] =
          std::span<const asio::const_buffer>(buffers[batch.count].data(), frame->size > 0 ? 2 : 1);
      batch.frames[batch.count++] = frame;
      bytes += kHeaderSize + frame->size;
      wake_one(space_waiters_);
    }
    transport_writing_ = true;
    Result<std::size_t> written;
    if (batch.count == 1) {
      written = co_await transport_->write(units[0]);
    } else {
      written = co_await transport_->write_batch(std::span(units.data(), batch.count));
    }
    const std::size_t count = std::exchange(batch.count, 0);
    transport_writing_ = false;
    if (!written) {
      Error error = std::move(written.error());
      for (std::size_t i = 0; i < count; ++i) finish_frame(*batch.frames[i], support::fail(error));
      record_write_error(std::move(error));
      co_return;
    }
    for (std::size_t i = 0; i < count; ++i) finish_frame(*batch.frames[i], batch.frames[i]->size);
  }
}

void SessionCore::finish_frame(OutFrame& frame, Result<std::size_t> result) {
  frame.in_flight = false;
  if (frame.waiter != nullptr) frame.waiter->finish(std::move(result));
  if (frame.owned) delete &frame;
}

void SessionCore::record_write_error(Error error) {
  if (write_error_) return;
  write_error_.emplace(std::move(error));
  scheduler_.drain([this](OutFrame& frame) { finish_frame(frame, support::fail(*write_error_)); });
  wake_all(space_waiters_);
  fail_session(*write_error_);
}

void SessionCore::queue_unwaited_fin(SendQueue& queue, std::uint32_t id) {
  if (closed_ || write_error_) return;
  auto* frame = new OutFrame(FrameHeader{version_, static_cast<std::uint8_t>(Command::FIN), 0, id},
                             nullptr, 0);
  frame->owned = true;
  scheduler_.push(queue, *frame);
  sender_idle_.wake();
}

}  // namespace detail
}  // namespace quorvantis::streammux
