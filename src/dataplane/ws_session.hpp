#pragma once

// The data-plane connection to the relay: its URL, the dial, the connection
// settings, the multiplexed session on top, and the Manager that keeps one
// live session and re-dials with back-off when it dies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
#include "support/waiter.hpp"

namespace quorvantis::dataplane {

using SessionPtr = std::shared_ptr<streammux::Session>;

struct DataPlaneURL {
  std::string url;     // ws(s)://host[:port]/ws?auth=...&mode=data&tunnel_id=...
  std::string origin;  // http(s)://host[:port]
};

// The data-plane URL and Origin for a server URL. Errors: the URL parser's,
// "invalid server url", "unsupported server scheme: " and the scheme.
support::Result<DataPlaneURL> buildWebSocketURL(const std::string& serverURL,
                                                const std::string& tunnelID,
                                                const std::string& dpAuthToken);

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
  const net::WebSocketConnPtr& conn() const { return conn_; }
  // Stops the ping loop (so that no ping races the close message), closes
  // the session (which sends the close message) and closes the network
  // connection. Call once.
  boost::asio::awaitable<void> cleanup();
  // For a session that has closed itself, whose close releases the
  // connection: ends the ping loop and lets go of both without closing them.
  void abandon();

 private:
  SessionPtr session_;
  net::WebSocketConnPtr conn_;
  net::StopSignalPtr ping_stop_;
};

// What a session of the Manager has beyond a single one.
struct SessionOptions {
  // Each TCP connect gets `DataPlaneTimings::connect_attempt_timeout` of its
  // own within the dial's limit, so that an unanswered address gives way to
  // the next one, or to the next dial, in seconds.
  bool limit_each_connect{false};
  // Told of every pong and every ping written (the Manager's Liveness).
  std::shared_ptr<LinkActivity> activity;
};

// Dials `target` and sets up one session on the connection: the connection
// settings, the ping loop, the multiplexer. The multiplexer's configuration
// is checked before anything is dialled. Errors: "smux client: <cause>"
// (the configuration), "ws dial: <cause>". On failure nothing is left open.
boost::asio::awaitable<support::Result<DataPlaneSession>> CreateDataPlaneSession(
    DataPlaneURL target, config::RuntimeSettings settings, DataPlaneTimings timings,
    SessionOptions options);

// The same for a server URL. Errors: those of buildWebSocketURL first.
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
  // "stopped" (closed manager, or a caller cancelled while it waited) or
  // "invalid websocket url".
  boost::asio::awaitable<support::Result<SessionPtr>> EnsureSession();
  // Stops the manager for good and closes its session and connection.
  boost::asio::awaitable<void> Close();

  // The back-off waits made so far, in order (for tests and diagnostics).
  const std::vector<Duration>& backoff_waits() const { return backoff_waits_; }
  // Probes of live sessions made so far (for tests and diagnostics).
  std::uint64_t probes() const { return liveness_->probes(); }

 private:
  // Makes a new session current and tells of it (the first, or a return).
  void initializeSession(DataPlaneSession made, std::shared_ptr<LinkActivity> activity);
  bool live() const { return current_ && !current_->session()->is_closed(); }
  // The current session has been found closed: logs the loss, plans the next wait.
  void note_loss();
  Duration jittered(Duration wait);

  boost::asio::any_io_executor executor_;
  std::string serverURL_;
  std::string tunnelID_;
  std::string dpAuthToken_;
  config::RuntimeSettings settings_;
  DataPlaneTimings timings_;
  // Held by EnsureSession and Close, so that one dial serves every caller.
  support::AsyncMutex mu_;
  std::optional<DataPlaneSession> current_;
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
