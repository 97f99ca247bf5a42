#include "streammux/session_core.hpp"

namespace quorvantis::streammux {

namespace detail {

asio::awaitable<void> SessionCore::keepalive_loop(std::shared_ptr<SessionCore> self) {
  try {
    co_await self->keepalive();
  } catch (...) {
    log_loop_exception("keepalive");
  }
}

asio::awaitable<void> SessionCore::keepalive() {
  using clock = KeepaliveSchedule::clock;
  KeepaliveSchedule schedule(clock::now(),
                             std::chrono::duration_cast<clock::duration>(config_.KeepAliveInterval),
                             std::chrono::duration_cast<clock::duration>(config_.KeepAliveTimeout));
  for (;;) {
    keepalive_timer_.expires_at(schedule.next_expiry());
    (void)co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    const KeepaliveSchedule::Actions due =
        schedule.on_expiry(clock::now(), !got_frame_ && budget_ > 0 && !holding_);
    if (due.send_nop) {
      // One NOP at a time: one not yet written by the next tick is replaced
      // by this tick's, which is the same frame.
      if (!nop_frame_.is_linked() && !nop_frame_.in_flight && !write_error_) {
        scheduler_.push(nop_queue_, nop_frame_);
        sender_idle_.wake();
      }
      recv_waiter_.wake();
      // Blocks no stream has needed since the last tick go back to the heap.
      pool_.release_unused();
    }
    if (due.close) {
      failure_ = support::from_code(Errc::peer_silent);
      (void)co_await close();
      co_return;
    }
    if (due.checked) got_frame_ = false;
  }
}

}  // namespace detail
}  // namespace quorvantis::streammux
