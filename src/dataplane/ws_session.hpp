#pragma once

// The data-plane connection to the relay: its URL, the dial, the connection
// settings, the multiplexed session on top, and the Manager that keeps one
// live session and re-dials with back-off when it dies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "dataplane/liveness.hpp"
#include "dataplane/settings.hpp"
#include "net/websocket_dial.hpp"
#include "net/websocket_ping.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

using SessionPtr = std::shared_ptr<streammux::Session>;

struct DataPlaneURL {
  std::string url;     // ws(s)://host[:port]/ws?auth=...&mode=data&tunnel_id=...
  std::string origin;  // http(s)://host[:port]
};

// The data-plane URL and Origin for a server URL. Errors: the URL parser's,
// "invalid server url", "unsupported server scheme: %s".
support::Result<DataPlaneURL> buildWebSocketURL(const std::string& serverURL,
                                                const std::string& tunnelID,
                                                const std::string& dpAuthToken);

// The URL with the value of its `auth` query parameter hidden, for logs.
std::string RedactDataPlaneURL(const std::string& url);

// Read deadline now + `read_deadline`, renewed by every pong; `activity`,
// when given, counts the pongs.
void configureWSReadKeepalive(net::WebSocketConn& conn, Duration read_deadline,
                              std::shared_ptr<LinkActivity> activity = nullptr);

// The multiplexer configuration of every data-plane session.
streammux::Config DataPlaneMuxConfig(const config::RuntimeSettings& settings);

// Applies the connection settings and starts the client side of a session on
// the connection. Its only errors are the multiplexer's configuration errors.
support::Result<SessionPtr> setupWSSmuxSession(net::WebSocketConnPtr conn,
                                               const config::RuntimeSettings& settings,
                                               const DataPlaneTimings& timings = {},
                                               std::shared_ptr<LinkActivity> activity = nullptr);

// The smaller of twice `current` and `max`.
Duration nextBackoff(Duration current, Duration max);

// `wait` shortened by `jitter` (a share, 0.2 for 20 %) times `random` (in [0, 1)).
Duration JitteredWait(Duration wait, double jitter, double random);

// Why a session ended, in one bounded word for the metrics: closed, reset,
// timeout, keepalive (probe is the Liveness's own).
std::string_view SessionLossReason(const support::Error& error,
                                   const std::optional<net::WsCloseStatus>& close);

// Why a dial failed, in one bounded word: refused, timeout, rejected (the
// upgrade was refused) or error.
std::string_view DialFailureReason(const support::Error& error);

// Why a session ended, in a few words chosen by the error's code and the
// relay's close message (if one was read), then the error's text.
std::string DescribeSessionLoss(const support::Error& error,
                                const std::optional<net::WsCloseStatus>& close);

// One session with its ping loop, owned by the caller.
class DataPlaneSession {
 public:
  DataPlaneSession(SessionPtr session, net::WebSocketConnPtr conn, net::StopSignalPtr ping_stop);
  DataPlaneSession(DataPlaneSession&&) noexcept = default;
  DataPlaneSession& operator=(DataPlaneSession&&) noexcept = default;
  // Without cleanup() (its user was cancelled), still stops the ping loop
  // and closes the connection, without waiting; the session closes itself.
  ~DataPlaneSession();
  const SessionPtr& session() const { return session_; }
  // Closes the session (which sends the close message), stops the ping loop
  // and closes the network connection. Call once.
  boost::asio::awaitable<void> cleanup();

 private:
  SessionPtr session_;
  net::WebSocketConnPtr conn_;
  net::StopSignalPtr ping_stop_;
};

// Dials and sets up one session. Errors: those of buildWebSocketURL,
// "ws dial: %w", "smux client: %w". On failure nothing is left open.
boost::asio::awaitable<support::Result<DataPlaneSession>> CreateDataPlaneSession(
    std::string serverURL, std::string tunnelID, std::string dpAuthToken,
    config::RuntimeSettings settings, DataPlaneTimings timings = {});

// Hands out a live session, dialling a new one when there is none or the
// current one has been closed: at once after a session that lived, then
// with back-off (BackoffInitial doubling up to BackoffMax, each wait
// shortened by up to a fifth at random), for ever. A session's transport
// failure closes it at once (the multiplexer does), so the dial follows the
// loss without delay. The Manager's Liveness probes the live session after a
// wake-up or a network change; an unanswered probe closes it, and the next
// dial is immediate. The loss is logged once at WARN with its reason, the
// return at INFO with the time the data plane was down.
class Manager {
 public:
  Manager(boost::asio::any_io_executor executor, std::string serverURL, std::string tunnelID,
          std::string dpAuthToken, config::RuntimeSettings settings, DataPlaneTimings timings);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // The current session if it is live, else a new one. Fails only with
  // "stopped" (closed manager) or "invalid websocket url".
  boost::asio::awaitable<support::Result<SessionPtr>> EnsureSession();
  // Stops the manager for good and closes its session and connection.
  boost::asio::awaitable<void> Close();
  bool isStopped() const { return stopped_; }

  // The back-off waits made so far, in order (for tests and diagnostics).
  const std::vector<Duration>& backoff_waits() const { return backoff_waits_; }
  // Probes of live sessions made so far (for tests and diagnostics).
  std::uint64_t probes() const { return liveness_->probes(); }

 private:
  struct DialParams {
    std::string url;
    net::HeaderList headers;
  };
  DialParams sessionDialParams() const;
  support::Result<SessionPtr> initializeSession(net::WebSocketConnPtr conn);
  bool live() const { return sess_ && !sess_->is_closed(); }
  // The current session has been found closed: logs the loss, plans the next wait.
  void note_loss();
  Duration jittered(Duration wait);
  boost::asio::awaitable<void> lock();
  void unlock();

  boost::asio::any_io_executor executor_;
  std::string serverURL_;
  std::string tunnelID_;
  std::string dpAuthToken_;
  config::RuntimeSettings settings_;
  DataPlaneTimings timings_;
  // An asynchronous lock: one buffered value means "held".
  boost::asio::experimental::channel<void(boost::system::error_code)> mu_;
  net::WebSocketConnPtr conn_;
  SessionPtr sess_;
  net::StopSignalPtr pingDone_;
  bool stopped_{false};
  std::shared_ptr<Liveness> liveness_;
  // The wait before the next dial, and the back-off that follows it.
  Duration next_wait_{0};
  Duration backoff_;
  // The next wait after a dial that never reached the relay.
  Duration unreachable_wait_;
  net::Clock::time_point session_started_{};
  std::optional<net::Clock::time_point> lost_at_;
  std::vector<Duration> backoff_waits_;
  metrics::TunnelMetrics* metrics_;
  // Whether the first live session has been told of.
  bool announced_{false};
};

std::unique_ptr<Manager> NewManager(boost::asio::any_io_executor executor, std::string serverURL,
                                    std::string tunnelID, std::string dpAuthToken,
                                    config::RuntimeSettings settings,
                                    DataPlaneTimings timings = {});

}  // namespace quorvantis::dataplane
