#pragma once

// The accept loops' pause when streams find no file descriptor left: each
// accepted stream would otherwise fail its connect at once, as fast as the
// relay opens streams. The schedule has no I/O; the loops ask when to
// accept next (`pause_accepting`).

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "dataplane/settings.hpp"
#include "support/condition.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Whether `error` says that no file descriptor was left (EMFILE, ENFILE):
// the destination was never tried, so it says nothing about the backend.
inline bool IsOutOfDescriptors(const support::Error& error) {
  return support::has_condition(error, support::Cond::out_of_descriptors);
}

class DescriptorBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  DescriptorBackoff(Duration first, Duration most) : first_(first), most_(most), next_(first) {}

  // A stream ended: `short_of_descriptors` when it found none left, which
  // pauses accepting (the pause doubling while shortages go on); any other
  // end starts the pauses afresh.
  void on_stream_end(bool short_of_descriptors, Clock::time_point now) {
    if (!short_of_descriptors) {
      next_ = first_;
      return;
    }
    // Streams accepted before the pause began fail too: they do not lengthen it.
    if (now < resume_at_) return;
    resume_at_ = now + std::chrono::duration_cast<Clock::duration>(next_);
    next_ = std::min(next_ * 2, most_);
  }

  // The same for a stream's result, now.
  void on_stream_end(const support::Status& served) {
    on_stream_end(!served && IsOutOfDescriptors(served.error()), Clock::now());
  }

  // When the loop may accept its next stream (at once when past).
  Clock::time_point resume_at() const { return resume_at_; }

 private:
  Duration first_;
  Duration most_;
  Duration next_;
  Clock::time_point resume_at_{};
};

// Waits on `timer` while `backoff` pauses accepting; true when it waited.
inline boost::asio::awaitable<bool> pause_accepting(boost::asio::steady_timer& timer,
                                                    const DescriptorBackoff& backoff) {
  const auto resume = backoff.resume_at();
  if (resume <= DescriptorBackoff::Clock::now()) co_return false;
  timer.expires_at(resume);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return true;
}

}  // namespace quorvantis::dataplane
