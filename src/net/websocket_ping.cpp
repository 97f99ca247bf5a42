#include "net/websocket_ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

StopSignal::StopSignal(asio::any_io_executor executor) : tasks_(executor) {}

bool StopSignal::close() {
  if (closed_.is_set()) return false;
  closed_.set();
  tasks_.cancel();
  return true;
}

// Ends when closed, or when the awaiting task is cancelled (it stopped waiting).
asio::awaitable<void> StopSignal::wait() { (void)co_await closed_.wait(); }

namespace {

// Ticks like a periodic timer: the next tick is one interval after the
// previous one was due, and a late tick is not made up for.
asio::awaitable<void> ping_loop(StopSignalPtr stop, WebSocketConnPtr conn, Duration interval,
                                Duration write_limit, bool stop_on_failure,
                                std::function<void(Clock::time_point)> on_written) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer ticker(executor);
  auto next = Clock::now() + interval;
  while (!stop->closed()) {
    ticker.expires_at(next);
    auto woke = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) || stop->wait());
    if (woke.index() == 1 || stop->closed()) co_return;
    next += interval;
    if (next < Clock::now()) next = Clock::now() + interval;
    const auto began = Clock::now();
    auto sent = co_await conn->write_ping({}, write_limit);
    if (!sent && stop_on_failure) {
      stop->close();
      co_return;
    }
    if (sent && on_written) on_written(began);
  }
}

void start(StopSignalPtr stop, WebSocketConnPtr conn, Duration interval, Duration write_limit,
           bool stop_on_failure, std::function<void(Clock::time_point)> on_written = {}) {
  if (interval <= Duration::zero() || !stop || !conn) return;
  auto executor = conn->get_executor();
  support::TaskGroup& owner = stop->tasks();
  asio::co_spawn(executor,
                 ping_loop(std::move(stop), std::move(conn), interval, write_limit, stop_on_failure,
                           std::move(on_written)),
                 owner.adapt(asio::detached));
}

}  // namespace

void StartPingLoop(StopSignalPtr stop, WebSocketConnPtr conn, Duration interval,
                   Duration write_limit, std::function<void(Clock::time_point)> on_written) {
  start(std::move(stop), std::move(conn), interval, write_limit, false, std::move(on_written));
}

void StartControlPingLoop(StopSignalPtr stop, WebSocketConnPtr conn, Duration interval,
                          Duration write_limit) {
  start(std::move(stop), std::move(conn), interval, write_limit, true);
}

}  // namespace quorvantis::net
