#include "support/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

namespace quorvantis::support {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Waits until cancelled; records how it ended.
asio::awaitable<void> wait_for_cancel(int& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++ended;
}

// Runs `body` on a fresh io_context until it returns (bounded).
template <class Body>
void run(Body body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
}

TEST(TaskGroup, CancelEndsEveryTaskAndTheCountReachesZero) {
  int ended = 0;
  std::optional<bool> emptied;
  std::size_t before = 0, after = 0, thread_after = 0;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, wait_for_cancel(ended), group.adapt(asio::detached));
    before = group.size();
    group.cancel();
    emptied = co_await group.wait_empty(std::chrono::seconds(5));
    after = group.size();
    thread_after = TaskGroup::running_total();
  });
  EXPECT_EQ(before, 3u);
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(emptied, true);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(thread_after, 0u);
}

// A task that closes its own group before it ever waited (a reader that
// finds its end in data already buffered) ends normally.
TEST(TaskGroup, ATaskMayCancelItsOwnGroupBeforeItFirstWaits) {
  int ended = 0;
  bool self_ran = false;
  std::optional<bool> emptied;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    asio::co_spawn(ex, wait_for_cancel(ended), group.adapt(asio::detached));
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          group.cancel();
          self_ran = true;
          co_return;
        },
        group.adapt(asio::detached));
    emptied = co_await group.wait_empty(std::chrono::seconds(5));
  });
  EXPECT_TRUE(self_ran);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(emptied, true);
}

// The wait is bounded: a task that does not react to cancellation is left
// running, and the wait says so.
TEST(TaskGroup, WaitForEmptyIsBounded) {
  std::optional<bool> emptied;
  std::size_t left = 0;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    auto stubborn = [](asio::any_io_executor ex) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      asio::steady_timer timer(ex);
      for (int i = 0; i < 20; ++i) {  // 200 ms, whatever it is told
        timer.expires_after(milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    asio::co_spawn(ex, stubborn(ex), group.adapt(asio::detached));
    group.cancel();
    emptied = co_await group.wait_empty(milliseconds(30));
    left = group.size();
    // It ends by itself later; the group then counts zero.
    co_await group.wait_empty(std::chrono::seconds(5));
  });
  EXPECT_EQ(emptied, false);
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace quorvantis::support
