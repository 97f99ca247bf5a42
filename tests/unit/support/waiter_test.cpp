#include "support/waiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvantis::support {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Outcome = Waiter::Outcome;

// Runs the io_context until `done` or a bound; true when done.
bool run_until(asio::io_context& io, const bool& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < limit) {
    io.restart();
    io.run_for(milliseconds(5));
  }
  return done;
}

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A set() reaches every task waiting at that moment, through the executor
// rather than inside set(); a set given before anyone waits is kept until
// reset(), and a wait after reset() ends at its deadline.
TEST(Event, SetWakesEveryWaiterAndStaysSetUntilReset) {
  asio::io_context io;
  Event event;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcomes.push_back(co_await event.wait()); },
        asio::detached);
  }
  io.poll();
  ASSERT_TRUE(outcomes.empty());
  event.set();
  EXPECT_TRUE(outcomes.empty()) << "resumed inside set()";
  io.poll();
  EXPECT_EQ(outcomes, std::vector<Outcome>(3, Outcome::woken));

  // Set, nobody waiting: a later wait does not wait.
  bool done = false;
  Outcome late = Outcome::pending, after_reset = Outcome::pending;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        late = co_await event.wait(Waiter::clock::now() + std::chrono::hours(1));
        // The frame-free form too: woken through the executor.
        Waiter waiter(co_await asio::this_coro::executor);
        co_await event.async_wait(waiter, asio::use_awaitable);
        EXPECT_EQ(waiter.outcome(), Outcome::woken);
        event.reset();
        after_reset = co_await event.wait(Waiter::clock::now() + milliseconds(20));
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(run_until(io, done));
  EXPECT_EQ(late, Outcome::woken);
  EXPECT_EQ(after_reset, Outcome::timed_out);
  EXPECT_FALSE(event.is_set());
}

// A cancelled waiter leaves the event (a later set() does not touch it) and
// the other waiters are still woken by that set().
TEST(Event, CancelledWaiterLeavesTheOthersWaiting) {
  asio::io_context io;
  Event event;
  asio::cancellation_signal cancel_first;
  Outcome first = Outcome::pending, second = Outcome::pending;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await event.wait(); },
      asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { second = co_await event.wait(); }, asio::detached);
  io.poll();
  cancel_first.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(first, Outcome::cancelled);
  EXPECT_EQ(second, Outcome::pending);
  event.set();
  io.poll();
  EXPECT_EQ(first, Outcome::cancelled);
  EXPECT_EQ(second, Outcome::woken);
}

// The lock goes to waiting tasks in the order they asked, handed over on
// release so that the releasing task, asking again at once, queues behind
// them; every way out of a guard's scope (early return included) releases it.
TEST(AsyncMutex, HandsTheLockOnInOrderOfAsking) {
  asio::io_context io;
  AsyncMutex mutex;
  std::string order;
  int inside = 0, most_inside = 0, finished = 0;
  auto hold = [&](char name) -> asio::awaitable<void> {
    most_inside = std::max(most_inside, ++inside);
    order += name;
    co_await sleep_for(milliseconds(2));
    --inside;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        co_await hold('a');
        guard.unlock();
        EXPECT_FALSE(guard.owns_lock());
        guard = co_await mutex.lock();
        EXPECT_TRUE(guard.owns_lock());
        co_await hold('a');
        ++finished;
      },
      asio::detached);
  for (const char name : std::string("bc")) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          EXPECT_TRUE(guard.owns_lock());
          co_await hold(name);
          ++finished;
          // Left by co_return: the guard releases.
        },
        asio::detached);
  }
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (finished < 3) co_await sleep_for(milliseconds(1));
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(run_until(io, done));
  EXPECT_EQ(order, "abca");
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(mutex.locked());
}

// A task cancelled while it waits gets no lock; the lock passes on to the
// next waiter and is not released twice.
TEST(AsyncMutex, ACancelledWaiterGetsNoLockAndTheNextOneDoes) {
  asio::io_context io;
  AsyncMutex mutex;
  asio::cancellation_signal cancel_waiter;
  std::optional<bool> cancelled_owned, next_owned;
  bool next_done = false;
  AsyncMutex::Guard held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held = co_await mutex.lock(); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        cancelled_owned = guard.owns_lock();
      },
      asio::bind_cancellation_slot(cancel_waiter.slot(), asio::detached));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        next_owned = guard.owns_lock();
        co_await sleep_for(milliseconds(5));
        // Still held here: the cancelled waiter's empty guard released nothing.
        EXPECT_TRUE(mutex.locked());
        next_done = true;
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(held.owns_lock());
  cancel_waiter.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(cancelled_owned, false);
  EXPECT_FALSE(next_owned.has_value());
  held.unlock();
  ASSERT_TRUE(run_until(io, next_done));
  EXPECT_EQ(next_owned, true);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace quorvantis::support
