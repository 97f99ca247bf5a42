#include "streammux/session_core.hpp"

namespace quorvantis::streammux {

namespace detail {

asio::awaitable<void> SessionCore::guard_loop(std::shared_ptr<SessionCore> self) {
  try {
    co_await self->guard();
  } catch (...) {
    log_loop_exception("stall guard");
  }
}

asio::awaitable<void> SessionCore::guard() {
  const auto limit =
      std::chrono::duration_cast<StallWatch::Clock::duration>(config_.StallGuard.Limit);
  for (;;) {
    if (closed_) co_return;
    // Watches start with the latest deadline of all, so a new one never
    // needs this wait to end sooner; only the first one wakes it.
    auto deadline = StallWatch::Clock::time_point::max();
    for (const StreamImpl* stream : watched_) {
      deadline = std::min(deadline, stream->watch_.deadline(limit));
    }
    if (budget_watch_.watching()) deadline = std::min(deadline, budget_watch_.deadline(limit));
    guard_deadline_ = deadline;
    co_await guard_waiter_.async_park(asio::use_awaitable, deadline);
    if (closed_ || guard_waiter_.outcome() == Waiter::Outcome::cancelled) co_return;
    const auto now = StallWatch::Clock::now();
    for (std::size_t i = 0; i < watched_.size();) {
      if (watched_[i]->watch_.expired(limit, now)) {
        reset_stalled(*watched_[i]);  // takes it off watched_
      } else {
        ++i;
      }
    }
    if (budget_watch_.expired(limit, now)) reset_largest_holder();
  }
}

void SessionCore::on_budget_used_up() {
  if (config_.StallGuard.Disabled) return;
  const auto now = BudgetWatch::Clock::now();
  budget_watch_.on_held(now);
  // The guard sleeps until a sooner deadline anyway unless it waits for none.
  const auto limit =
      std::chrono::duration_cast<StallWatch::Clock::duration>(config_.StallGuard.Limit);
  if (budget_watch_.deadline(limit) < guard_deadline_) guard_waiter_.wake();
}

void SessionCore::reset_largest_holder() {
  StreamImpl* largest = nullptr;
  for (auto& [id, stream] : table_) {
    if (stream->rx_.size() > 0 &&
        (largest == nullptr || stream->rx_.size() > largest->rx_.size())) {
      largest = stream;
    }
  }
  if (largest != nullptr) reset_stalled(*largest);
  // Its blocks may come back only once its reader lets go of them; the
  // next holder gets a whole limit of its own.
  if (budget_watch_.watching()) budget_watch_.on_held(BudgetWatch::Clock::now());
}

void SessionCore::watch(StreamImpl& stream) {
  watched_.push_back(&stream);
  if (watched_.size() == 1) guard_waiter_.wake();
}

void SessionCore::unwatch(StreamImpl& stream) noexcept {
  if (!stream.watch_.watching()) return;
  stream.watch_.stop();
  std::erase(watched_, &stream);
}

void SessionCore::reset_stalled(StreamImpl& stream) {
  unwatch(stream);
  const std::size_t held = stream.rx_.size();
  stream.reset_ = true;
  stream.dead_ = true;
  // Off the table: its further frames are dropped and cost no budget.
  remove(stream);
  if (stream.viewed_) {
    stream.clear_on_consume_ = true;  // its reader still writes from the blocks
  } else {
    return_budget(stream.rx_.clear(pool_));
  }
  if (!stream.write_closed_) {
    // Behind the stream's own queued data, so the relay sees its end last.
    stream.write_closed_ = true;
    queue_unwaited_fin(stream.send_queue_, stream.id_);
  }
  wake_all(stream.readers_);
  support::log_debug("streammux: stream {} reset, {} bytes unread", stream.id_, held);
  if (stream.on_reset_) {
    auto handler = std::move(stream.on_reset_);
    stream.on_reset_ = nullptr;
    handler(held);
  }
}

}  // namespace detail
}  // namespace quorvantis::streammux
