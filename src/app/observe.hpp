#pragma once

// The run's health on the local server: /metrics (Prometheus text), /ready
// (the tunnel is known to the relay and its data plane was heard from
// lately) and /healthz (the io thread answers).

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "inspect/inspector.hpp"
#include "inspect/local_server.hpp"
#include "inspect/store.hpp"
#include "support/error.hpp"
#include "support/listen_address.hpp"
#include "support/task_group.hpp"

namespace quorvantis::app {

// Adds the three routes to `server` and counts its answers.
void AddHealthRoutes(inspect::LocalServer& server);

// Starts the local inspector when it is switched on (null settings: off,
// nothing at all): it listens now, so an address in use fails before any
// tunnel is created; it serves as a task of `tasks` and counts the HTTP
// metrics of what it captures.
support::Result<std::shared_ptr<inspect::Inspector>> StartInspector(
    const boost::asio::any_io_executor& executor, const inspect::Settings* settings,
    support::TaskGroup& tasks);

// Counts every answered exchange the inspector captures (replays left out)
// in its tunnel's HTTP metrics: requests by status class and durations.
void MeasureHTTPExchanges(inspect::Store& store);

// The metrics server: on `inspector` when it is given and listens on the
// same address, else a server of its own, which listens now (an address in
// use is an error here) and serves as a task of `tasks`. Off (nullopt):
// nothing at all.
support::Status StartHealthServer(const boost::asio::any_io_executor& executor,
                                  const std::optional<support::ListenAddress>& address,
                                  inspect::LocalServer* inspector,
                                  std::optional<support::ListenAddress> inspector_address,
                                  support::TaskGroup& tasks);

}  // namespace quorvantis::app
