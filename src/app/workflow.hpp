#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "control/settings.hpp"
#include "dataplane/serve_incoming.hpp"
#include "dataplane/strategy.hpp"
#include "support/error.hpp"

namespace quorvantis::app {

// The fixed time limits of a run; the defaults are the product's values.
struct WorkflowSettings {
  auth::Settings auth;
  control::Settings control;
  // The data-plane task of the http/https/tcp serve run; empty means
  // dataplane::StartDataPlaneServeIncoming (tests put a stand-in here).
  std::function<boost::asio::awaitable<support::Status>(
      std::string serverURL, std::string tunnelID, dataplane::BackendStateReporter reporter,
      std::string dpAuthToken, config::RuntimeSettings settings)>
      data_plane;
  // The data-plane task of the UDP expose-local run; empty means
  // dataplane::StartDataPlaneServeIncomingUDP.
  std::function<boost::asio::awaitable<support::Status>(
      std::string serverURL, std::string tunnelID, dataplane::BackendStateReporter reporter,
      std::string dpAuthToken, config::RuntimeSettings settings)>
      udp_data_plane;
  // The UDP reverse-mode transports; empty members mean the real ones.
  dataplane::UDPTransports udp_transports;
};

// Runs one tunnel from authentication to shutdown on one io_context on the
// calling thread. Returns an error for the entry to print (exit 1), or
// success (exit 0): interrupted, tunnel removed by the relay, or watch ended.
support::Status RunClientWorkflow(const config::Config& config);
support::Status RunClientWorkflow(const config::Config& config, const WorkflowSettings& settings);

// The error to report for a failed tunnel creation.
support::Error HandleTunnelCreationError(const support::Error* err, std::string_view serverURL);
// Classification of network failures, by error code first and text second.
bool IsConnRefused(const support::Error* err);
bool IsDialTimeout(const support::Error* err);

}  // namespace quorvantis::app
