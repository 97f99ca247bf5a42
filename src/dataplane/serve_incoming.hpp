#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Called after each attempt to reach a stream's destination, with the dial
// error or nullptr on success.
using BackendStateReporter =
    std::function<void(const std::string& target, const support::Error* error)>;

// A reporter that prints a line only when a target's reachability changes.
BackendStateReporter NewBackendStateReporter();

// Serves the streams the relay opens for an http, https or tcp tunnel until
// the session manager can no longer give a session ("invalid websocket url"
// or "stopped").
boost::asio::awaitable<support::Status> StartDataPlaneServeIncoming(
    std::string serverURL, std::string tunnelID, BackendStateReporter reporter,
    std::string dpAuthToken, config::RuntimeSettings settings);

}  // namespace quorvantis::dataplane
