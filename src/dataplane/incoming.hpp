#pragma once

// The incoming stream service with its timings exposed (tests shorten them).

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/config.hpp"
#include "dataplane/serve_incoming.hpp"
#include "dataplane/settings.hpp"
#include "metrics/registry.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Serves one stream from preface to end; always closes the stream (and the
// backend first, when there is one).
boost::asio::awaitable<support::Status> serveIncomingStream(
    streammux::StreamPtr stream, BackendStateReporter reporter, DataPlaneTimings timings = {},
    metrics::TunnelMetrics* metrics = nullptr);

// StartDataPlaneServeIncoming with explicit timings.
boost::asio::awaitable<support::Status> ServeIncoming(std::string serverURL, std::string tunnelID,
                                                      BackendStateReporter reporter,
                                                      std::string dpAuthToken,
                                                      config::RuntimeSettings settings,
                                                      DataPlaneTimings timings);

}  // namespace quorvantis::dataplane
