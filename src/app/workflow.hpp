#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "control/settings.hpp"
#include "dataplane/reverse/strategy.hpp"
#include "dataplane/serve_incoming.hpp"
#include "inspect/settings.hpp"

namespace quorvantis::inspect {
class Inspector;
}
#include "protocol/v1/types.hpp"
#include "support/error.hpp"
#include "support/listen_address.hpp"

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
  // The local inspector, when switched on (QUORVANTIS_INSPECT).
  std::optional<inspect::Settings> inspect;
  // The metrics and readiness endpoint, when switched on (QUORVANTIS_METRICS).
  std::optional<support::ListenAddress> metrics;
  // How long the end of a run waits for the tasks it cancels.
  std::chrono::steady_clock::duration stop_grace{std::chrono::seconds(3)};
  // Called once the run has stopped its tasks, before its io_context stops,
  // with the count of the run's own tasks still running (tests).
  std::function<void(std::size_t)> on_stopped;
};

// Runs one tunnel from authentication to shutdown on one io_context on the
// calling thread. Returns an error for the entry to print (exit 1), or
// success (exit 0): interrupted, tunnel removed by the relay, or watch ended.
support::Status RunClientWorkflow(const config::Config& config);
support::Status RunClientWorkflow(const config::Config& config, const WorkflowSettings& settings);

// What a run that shares its process and io_context with other runs gets in
// place of the signals a run of its own waits for.
struct SharedRun {
  // Completes when the run is to end (at once if it already should).
  std::function<boost::asio::awaitable<void>()> stop_requested;
  // True once the run has been asked to end; it then deletes its tunnel.
  std::function<bool()> stopping;
  // Called once the tunnel is created and accepted, before it is served.
  std::function<void(const v1::Tunnel&)> on_created;
  // The run's name among the others (the tunnels file's), for the inspector's
  // page and the URL file.
  std::string name;
  // The process's inspector, when it is on: it captures this run's streams too.
  inspect::Inspector* inspector{nullptr};
};

// One run on the calling task's executor, as RunClientWorkflow runs it, but
// ending on `shared.stop_requested` and stopping only the tasks it started.
// The error is the one RunClientWorkflow returns, ready to print.
boost::asio::awaitable<support::Status> RunSharedTunnel(const config::Config& config,
                                                        const WorkflowSettings& settings,
                                                        const SharedRun& shared);

// A failure of the run before it is printed: a label and the error it
// labels, if any. Printing gives "<mark><label>: <cause>" (the cause kept in
// the chain); the mark ("❌ ") is added only there.
struct RunFailure {
  std::string label;
  std::optional<support::Error> cause;
};
support::Error printed_failure(RunFailure failure, std::string_view mark);

// The error to report for a failed tunnel creation, as the run carries it
// (unmarked).
RunFailure tunnel_creation_error(const support::Error* err, std::string_view serverURL);
// Classification of network failures, by error code (never by text).
bool IsConnRefused(const support::Error* err);
bool IsDialTimeout(const support::Error* err);

}  // namespace quorvantis::app
