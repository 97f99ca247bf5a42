#pragma once

// Parking and waking tasks of one executor. A Waiter lives in the frame of
// the task that waits (or in the object that owns the task) and sits in at
// most one intrusive wait list, so waiting allocates nothing of its own. The
// multiplexer's streams and the WebSocket connection's write gate both wait
// with it; an Event (a flag that tasks wait for) and an AsyncMutex (a lock
// held across waits) are made of it.
//
// The wait is carried by a steady_timer: wake() cancels the timer, so the
// waiting task always resumes through the executor (never inline inside the
// waker), and a wait still pending when the io_context is destroyed is freed
// with the timer's operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Parks `waiter` at the end of `list` (see Waiter::async_park); a wake
// through the list (wake_one, wake_all) or of the waiter itself resumes it.
template <class CompletionToken>
auto async_park_in(WaitList& list, Waiter& waiter, CompletionToken&& token,
                   Waiter::clock::time_point deadline = Waiter::clock::time_point::max()) {
  return boost::asio::async_initiate<CompletionToken, void()>(
      [&list, &waiter, deadline](auto handler) {
        list.push_back(waiter);
        waiter.async_park(std::move(handler), deadline);
      },
      token);
}

// A flag that tasks of one executor wait for: set() wakes every waiter and
// stays set until reset(), so a task that comes to wait later does not wait.
// It replaces a timer that waits "for ever" and is cancelled as a signal,
// which cannot tell the signal from the waiting task's own cancellation and
// forgets a signal given while nobody waits.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() noexcept {
    set_ = true;
    wake_all(waiters_);
  }
  void reset() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }

  // Parks `waiter` until set() (at once, through the executor, when already
  // set), `deadline` or the caller's cancellation: waiter.outcome() says
  // which. For loops that wait often: no coroutine frame of its own.
  template <class CompletionToken>
  auto async_wait(Waiter& waiter, CompletionToken&& token,
                  Waiter::clock::time_point deadline = Waiter::clock::time_point::max()) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this, &waiter, deadline](auto handler) {
          if (!set_) {
            async_park_in(waiters_, waiter, std::move(handler), deadline);
            return;
          }
          waiter.async_park(std::move(handler), deadline);
          waiter.wake();
        },
        token);
  }

  // The same with a waiter of its own; woken at once, without suspending,
  // when already set.
  boost::asio::awaitable<Waiter::Outcome> wait(
      Waiter::clock::time_point deadline = Waiter::clock::time_point::max()) {
    if (set_) co_return Waiter::Outcome::woken;
    Waiter waiter(co_await boost::asio::this_coro::executor);
    co_await async_wait(waiter, boost::asio::use_awaitable, deadline);
    co_return waiter.outcome();
  }

 private:
  bool set_{false};
  WaitList waiters_;
};

// A lock for the tasks of one executor that may be held across waits (a
// dial). Waiting tasks get it in the order they asked; the releasing task
// hands it straight to the next one, so nobody can take it in between. The
// guard releases it on every way out of its scope.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases the lock before the end of the scope (for a wait that must
    // not hold it); lock() takes it again.
    void unlock() noexcept {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_{nullptr};
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A caller cancelled while it waits gets a guard that
  // does not own it (and should give up what it meant to do).
  boost::asio::awaitable<Guard> lock() {
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    Waiter waiter(co_await boost::asio::this_coro::executor);
    co_await async_park_in(waiters_, waiter, boost::asio::use_awaitable);
    // Woken only by release(), which handed the lock over.
    co_return waiter.woken() ? Guard(this) : Guard();
  }

  bool locked() const noexcept { return held_; }

 private:
  void release() noexcept {
    if (!wake_one(waiters_)) held_ = false;
  }

  bool held_{false};
  WaitList waiters_;
};

}  // namespace quorvantis::support
