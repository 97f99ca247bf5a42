#pragma once

// Ping loops for WebSocket connections, and the one-shot stop signal that
// ends them.
//
//   auto stop = std::make_shared<net::StopSignal>(executor);
//   net::StartPingLoop(stop, conn, settings.PingInterval, settings.PingTimeout);
//   ...
//   stop->close();  // ends the loop
//
// StartControlPingLoop is the same loop for an owner that must learn that the
// connection broke: the first ping that cannot be written closes `stop`.
// StopSignal::close() runs once whoever calls it first, so it is its own
// run-once guard: every task that ends a watch simply calls close().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "net/websocket_dial.hpp"
#include "support/task_group.hpp"
#include "support/waiter.hpp"

namespace quorvantis::net {

// A one-shot broadcast: closed once, awaited by any number of tasks.
class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal; returns true for the call that closed it.
  // Closing also cancels the tasks the signal owns.
  bool close();
  bool closed() const { return closed_.is_set(); }
  // Tasks that run until this signal is closed (ping loops, a watch's
  // readers): closing cancels them, and their starter can wait for them.
  support::TaskGroup& tasks() { return tasks_; }
  // Completes once the signal is closed (at once if it already is).
  boost::asio::awaitable<void> wait();

 private:
  support::Event closed_;
  support::TaskGroup tasks_;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

// Writes an empty ping every `interval` until `stop` is closed; each ping must
// be written within `write_limit`. Failed pings are ignored; `on_written`,
// when given, runs after each ping that was written, with the time its write
// began (a pong may already have come by then). An interval of 0 or less
// starts no loop.
void StartPingLoop(StopSignalPtr stop, WebSocketConnPtr conn, Duration interval,
                   Duration write_limit,
                   std::function<void(Clock::time_point began)> on_written = {});

// As StartPingLoop, but the first ping that fails closes `stop` and ends the loop.
void StartControlPingLoop(StopSignalPtr stop, WebSocketConnPtr conn, Duration interval,
                          Duration write_limit);

}  // namespace quorvantis::net
