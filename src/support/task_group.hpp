#pragma once

// The owner of spawned tasks. Every task started with
// `co_spawn(executor, task, group.adapt(token))` gets a cancellation slot of
// the group and is counted until it completes; the owner can cancel them all
// and then wait, for a bounded time, until none is left. A task that is not
// in any group can only be ended by destroying its io_context, which cannot
// tell an orderly stop from tearing everything down.
//
// All of a group's tasks and its owner run on one executor (the io thread):
// there is no lock. The group's state is shared with the completion handlers
// of its tasks, so a task that ends after the group object is gone (or whose
// handler is destroyed with its io_context) touches nothing freed.
//
// Cost per task: one list node holding a cancellation signal, plus the
// handler the task installs in its slot, both small against a coroutine frame.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <utility>

#include "support/waiter.hpp"

namespace quorvantis::support {

class TaskGroup {
 public:
  // Made on the io thread that runs its tasks: their count is that thread's.
  explicit TaskGroup(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor, thread_count())) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Wraps a completion token (or a plain handler) so that the operation it
  // completes becomes a task of this group: it gets the group's slot and is
  // counted until its handler runs or is destroyed.
  template <class CompletionToken>
  auto adapt(CompletionToken&& token) {
    State& state = *state_;
    auto node = state.tasks.emplace(state.tasks.end());
    ++state.running;
    ++*state.thread_running;
    return boost::asio::bind_cancellation_slot(
        node->signal.slot(),
        boost::asio::consign(std::forward<CompletionToken>(token), Remover{state_, node}));
  }

  // Asks every running task to stop. Coroutines react to terminal
  // cancellation by default, so that is the default type. The request is
  // delivered from the executor, not from inside this call: a task may cancel
  // its own group (a reader closing its watch) and Asio (1.81) lets a spawned
  // coroutine that was cancelled before it first waited throw out of its
  // entry point; delivered later, it finds that task ended or waiting.
  void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) {
    boost::asio::post(state_->executor, [state = state_, type] {
      for (Task& task : state->tasks) {
        if (!task.ended) task.signal.emit(type);
      }
    });
  }

  std::size_t size() const noexcept { return state_->running; }

  // Waits until no task of the group is running or `limit` has passed;
  // true when the group is empty. Not cancellable itself: it is what a
  // cancelled owner waits with before it returns.
  boost::asio::awaitable<bool> wait_empty(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<State> state = state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (state->running > 0 && std::chrono::steady_clock::now() < deadline) {
      state->empty.reset();
      (void)co_await state->empty.wait(deadline);
    }
    co_return state->running == 0;
  }

  // Waits until no task of any group of this thread runs, or `limit` has
  // passed; true when none runs. For the end of a run, after it cancelled its own group: the
  // groups its tasks owned (streams, multiplexer loops) are cancelled as
  // those tasks end, but nobody waits for them. It looks every few
  // milliseconds: one short wait at exit does not justify a wake-up list.
  static boost::asio::awaitable<bool> wait_all_ended(std::chrono::steady_clock::duration limit) {
    boost::asio::steady_timer step(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running_total() > 0 && std::chrono::steady_clock::now() < deadline) {
      step.expires_after(std::chrono::milliseconds(2));
      (void)co_await step.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return running_total() == 0;
  }

  // Tasks of all groups made on the calling thread still running (every
  // group is made on its io thread): what a test checks after a run stopped.
  static std::size_t running_total() noexcept { return thread_count()->load(); }

 private:
  using Count = std::shared_ptr<std::atomic<std::size_t>>;

  // The count of the calling thread's tasks. Shared, not a plain
  // thread_local: a task's handler may be destroyed on another thread (with
  // its io_context) or after its thread has ended, and must still count down
  // its own thread's figure.
  static const Count& thread_count() {
    thread_local const Count count = std::make_shared<std::atomic<std::size_t>>(0);
    return count;
  }

  struct Task {
    boost::asio::cancellation_signal signal;
    bool ended{false};
  };
  using TaskList = std::list<Task>;

  struct State {
    State(const boost::asio::any_io_executor& executor, Count count)
        : executor(executor), thread_running(std::move(count)) {}
    boost::asio::any_io_executor executor;
    Count thread_running;
    TaskList tasks;
    std::size_t running{0};
    Event empty;  // set when the count reaches zero
  };

  // Rides along with a task's handler: its destruction (after the handler
  // ran, or with the handler) takes the task off the group. The task's
  // signal is freed later, from the executor: the spawn that is finishing
  // still holds its cancellation state, which lives in the signal's handler.
  struct Remover {
    std::shared_ptr<State> state;
    TaskList::iterator node;

    Remover(std::shared_ptr<State> s, TaskList::iterator n) : state(std::move(s)), node(n) {}
    Remover(Remover&& other) noexcept : state(std::move(other.state)), node(other.node) {}
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;
    Remover& operator=(Remover&&) = delete;
    ~Remover() {
      if (!state) return;
      node->ended = true;
      --*state->thread_running;
      if (--state->running == 0) state->empty.set();
      boost::asio::post(state->executor,
                        [state = state, node = node] { state->tasks.erase(node); });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace quorvantis::support
