#pragma once

// Parking and waking tasks of one executor. A Waiter lives in the frame of
// the task that waits (or in the object that owns the task) and sits in at
// most one intrusive wait list, so waiting allocates nothing of its own. The
// multiplexer's streams and the WebSocket connection's write gate both wait
// with it.
//
// The wait is carried by a steady_timer: wake() cancels the timer, so the
// waiting task always resumes through the executor (never inline inside the
// waker), and a wait still pending when the io_context is destroyed is freed
// with the timer's operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <utility>

namespace quorvantis::support {

using WaitHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Waiter : public WaitHook {
 public:
  using clock = std::chrono::steady_clock;

  enum class Outcome { pending, woken, cancelled, timed_out };

  explicit Waiter(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Parks the calling task until wake(), until `deadline`, or until the
  // caller's cancellation slot fires; the last two only when abort_wait()
  // agrees at that moment (otherwise the task keeps waiting for wake()).
  // Signature void(): the reason is outcome() afterwards.
  template <class CompletionToken>
  auto async_park(CompletionToken&& token, clock::time_point deadline = clock::time_point::max()) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this, deadline](auto handler) {
          parked_ = true;
          outcome_ = Outcome::pending;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) { stop(Outcome::cancelled); });
          }
          timer_.expires_at(deadline);
          timer_.async_wait(Completion<decltype(handler)>{this, std::move(handler)});
        },
        token);
  }

  // Resumes the parked task (if any) with outcome woken.
  void wake() noexcept {
    if (parked_ && outcome_ == Outcome::pending) {
      outcome_ = Outcome::woken;
      timer_.cancel();
    }
  }

  bool parked() const noexcept { return parked_; }
  // Parked and not yet told to resume.
  bool waiting() const noexcept { return parked_ && outcome_ == Outcome::pending; }
  Outcome outcome() const noexcept { return outcome_; }
  bool woken() const noexcept { return outcome_ == Outcome::woken; }

 protected:
  // Called when the wait is asked to end early (cancellation or deadline).
  // Undo what the wait registered and return true, or return false to keep
  // waiting (for instance while a buffer of the task is in use).
  virtual bool abort_wait() noexcept {
    unlink();
    return true;
  }

 private:
  template <class Handler>
  struct Completion {
    Waiter* waiter;
    Handler handler;

    void operator()(boost::system::error_code ec) {
      Waiter& w = *waiter;
      if (w.outcome_ == Outcome::pending) {
        if (!ec && w.abort_wait()) {
          w.outcome_ = Outcome::timed_out;
        } else {
          // The deadline passed while the wait may not end yet: wait for wake().
          w.timer_.expires_at(clock::time_point::max());
          w.timer_.async_wait(std::move(*this));
          return;
        }
      }
      w.parked_ = false;
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)();
    }
  };

  void stop(Outcome why) noexcept {
    if (parked_ && outcome_ == Outcome::pending && abort_wait()) {
      outcome_ = why;
      timer_.cancel();
    }
  }

  boost::asio::steady_timer timer_;
  bool parked_{false};
  Outcome outcome_{Outcome::pending};
};

using WaitList = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

// Wakes the first waiter of `list` and takes it off the list.
inline bool wake_one(WaitList& list) noexcept {
  if (list.empty()) return false;
  Waiter& w = list.front();
  list.pop_front();
  w.wake();
  return true;
}

inline void wake_all(WaitList& list) noexcept {
  while (wake_one(list)) {
  }
}

}  // namespace quorvantis::support
