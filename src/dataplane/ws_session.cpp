#include "dataplane/ws_session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <map>

#include "metrics/events.hpp"
#include "support/condition.hpp"
#include "support/logger.hpp"
#include "support/platform_random.hpp"
#include "support/strings.hpp"
#include "support/url_query.hpp"
#include "wsconn/wsconn.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Result;

Result<DataPlaneURL> buildWebSocketURL(const std::string& serverURL, const std::string& tunnelID,
                                       const std::string& dpAuthToken) {
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed) {
    return support::fail("parse \"" + serverURL + "\": " + parsed.error().message());
  }
  std::string scheme = support::ToLower(parsed->scheme());
  std::string host(parsed->encoded_host_and_port());
  if (scheme.empty() || parsed->encoded_host().empty()) return support::fail("invalid server url");
  std::string ws_scheme;
  if (scheme == "http") {
    ws_scheme = "ws";
  } else if (scheme == "https") {
    ws_scheme = "wss";
  } else {
    return support::fail("unsupported server scheme: " + scheme);
  }
  auto query = support::ParseQuery(parsed->encoded_query());
  query["mode"] = {"data"};
  query["tunnel_id"] = {tunnelID};
  std::string token = support::TrimSpace(dpAuthToken);
  if (!token.empty()) query["auth"] = {token};
  DataPlaneURL result;
  result.url = ws_scheme + "://" + host + "/ws?" + support::EncodeQuery(query);
  result.origin = scheme + "://" + host;
  return result;
}

std::string RedactDataPlaneURL(const std::string& url) {
  std::string out = url;
  for (std::size_t at = out.find("auth="); at != std::string::npos;
       at = out.find("auth=", at + 1)) {
    if (at != 0 && out[at - 1] != '?' && out[at - 1] != '&') continue;
    auto end = out.find('&', at);
    out.replace(at + 5, (end == std::string::npos ? out.size() : end) - (at + 5), "REDACTED");
  }
  return out;
}

void configureWSReadKeepalive(net::WebSocketConn& conn, Duration read_deadline,
                              std::shared_ptr<LinkActivity> activity) {
  conn.set_read_deadline(net::Clock::now() + read_deadline);
  // The handler belongs to the connection, so a plain pointer back to it is safe.
  net::WebSocketConn* self = &conn;
  conn.set_pong_handler([self, read_deadline, activity = std::move(activity)](std::string_view) {
    self->set_read_deadline(net::Clock::now() + read_deadline);
    if (activity) activity->on_pong(net::Clock::now());
  });
}

streammux::Config DataPlaneMuxConfig(const config::RuntimeSettings& settings) {
  streammux::Config mux;
  mux.KeepAliveInterval = settings.SmuxKeepAliveInterval;
  mux.KeepAliveTimeout = settings.SmuxKeepAliveTimeout;
  return mux;
}

Result<SessionPtr> setupWSSmuxSession(net::WebSocketConnPtr conn,
                                      const config::RuntimeSettings& settings,
                                      const DataPlaneTimings& timings,
                                      std::shared_ptr<LinkActivity> activity) {
  configureWSReadKeepalive(*conn, timings.read_deadline, std::move(activity));
  auto mux_config = DataPlaneMuxConfig(settings);
  conn->set_read_limit(kMaxMessageSize);
  auto session = streammux::Client(wsconn::NewWSConn(conn), mux_config);
  if (!session) return support::fail(std::move(session.error()));
  return SessionPtr(std::move(*session));
}

Duration nextBackoff(Duration current, Duration max) { return std::min(current * 2, max); }

Duration JitteredWait(Duration wait, double jitter, double random) {
  const double cut = std::clamp(jitter, 0.0, 1.0) * std::clamp(random, 0.0, 1.0);
  return wait - std::chrono::duration_cast<Duration>(wait * cut);
}

std::string_view SessionLossReason(const support::Error& error,
                                   const std::optional<net::WsCloseStatus>& close) {
  if (close && close->code != 1006) return "closed";
  if (error.has(support::Errc::peer_silent)) return "keepalive";
  if (support::has_condition(error, support::Cond::timed_out)) return "timeout";
  return "reset";
}

std::string_view DialFailureReason(const support::Error& error) {
  if (error.has(net::WsErrc::bad_handshake)) return "rejected";
  if (support::has_condition(error, support::Cond::refused)) return "refused";
  if (support::has_condition(error, support::Cond::timed_out)) return "timeout";
  return "error";
}

std::string DescribeSessionLoss(const support::Error& error,
                                const std::optional<net::WsCloseStatus>& close) {
  std::string kind;
  if (close && close->code != 1006) {
    kind = "closed by the relay (close " + std::to_string(close->code) + ")";
  } else if (error.has(support::Errc::peer_silent)) {
    kind = "nothing received for a keepalive timeout";
  } else if (error.has(support::Errc::invalid_protocol)) {
    kind = "protocol error";
  } else if (support::has_condition(error, support::Cond::timed_out)) {
    kind = "timed out";
  } else if (close || support::has_condition(error, support::Cond::connection_closed) ||
             error.has(net::WsErrc::connection_lost) || error.has(net::WsErrc::closed_connection)) {
    kind = "connection lost";
  } else {
    kind = "transport error";
  }
  return kind + ": " + support::EscapeControl(error.message());
}

namespace {

net::WebSocketDialOptions dial_options(const std::string& origin, const DataPlaneTimings& timings) {
  net::WebSocketDialOptions options;
  options.headers = {{"Origin", origin}};
  options.handshake_timeout = timings.dial_timeout;
  options.close_timeout = timings.close_timeout;
  return options;
}

}  // namespace

DataPlaneSession::DataPlaneSession(SessionPtr session, net::WebSocketConnPtr conn,
                                   net::StopSignalPtr ping_stop)
    : session_(std::move(session)), conn_(std::move(conn)), ping_stop_(std::move(ping_stop)) {}

DataPlaneSession::~DataPlaneSession() {
  if (ping_stop_) ping_stop_->close();
  if (conn_) conn_->close_now();
}

asio::awaitable<void> DataPlaneSession::cleanup() {
  if (session_) {
    auto closed = co_await session_->close();
    (void)closed;
  }
  if (ping_stop_) ping_stop_->close();
  if (conn_) conn_->close_now();
}

asio::awaitable<Result<DataPlaneSession>> CreateDataPlaneSession(std::string serverURL,
                                                                 std::string tunnelID,
                                                                 std::string dpAuthToken,
                                                                 config::RuntimeSettings settings,
                                                                 DataPlaneTimings timings) {
  auto target = buildWebSocketURL(serverURL, tunnelID, dpAuthToken);
  if (!target) co_return support::fail(std::move(target.error()));
  auto conn = co_await net::DialWebSocket(target->url, dial_options(target->origin, timings));
  if (!conn) co_return support::fail(support::wrap("ws dial", std::move(conn.error())));
  // The ping loop starts before the session.
  auto executor = co_await asio::this_coro::executor;
  auto ping_stop = std::make_shared<net::StopSignal>(executor);
  net::StartPingLoop(ping_stop, *conn, settings.PingInterval, settings.PingTimeout);
  auto session = setupWSSmuxSession(*conn, settings, timings);
  if (!session) {
    ping_stop->close();
    (*conn)->close_now();
    co_return support::fail(support::wrap("smux client", std::move(session.error())));
  }
  co_return DataPlaneSession(std::move(*session), std::move(*conn), std::move(ping_stop));
}

Manager::Manager(asio::any_io_executor executor, std::string serverURL, std::string tunnelID,
                 std::string dpAuthToken, config::RuntimeSettings settings,
                 DataPlaneTimings timings)
    : executor_(executor),
      serverURL_(std::move(serverURL)),
      tunnelID_(std::move(tunnelID)),
      dpAuthToken_(std::move(dpAuthToken)),
      settings_(settings),
      timings_(std::move(timings)),
      mu_(executor, 1),
      liveness_(Liveness::Start(executor_, timings_)),
      backoff_(settings_.BackoffInitial),
      unreachable_wait_(timings_.unreachable_retry_initial),
      metrics_(&metrics::Global().tunnel(tunnelID_)) {
  metrics_->silence_limit = std::chrono::duration_cast<metrics::Clock::duration>(
      settings_.PingInterval + settings_.PingTimeout);
}

Manager::~Manager() { liveness_->stop(); }

std::unique_ptr<Manager> NewManager(asio::any_io_executor executor, std::string serverURL,
                                    std::string tunnelID, std::string dpAuthToken,
                                    config::RuntimeSettings settings, DataPlaneTimings timings) {
  return std::make_unique<Manager>(std::move(executor), std::move(serverURL), std::move(tunnelID),
                                   std::move(dpAuthToken), settings, std::move(timings));
}

asio::awaitable<void> Manager::lock() {
  co_await mu_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
}

void Manager::unlock() {
  mu_.try_receive([](boost::system::error_code) {});
}

Manager::DialParams Manager::sessionDialParams() const {
  auto target = buildWebSocketURL(serverURL_, tunnelID_, dpAuthToken_);
  if (!target) return {};
  return {target->url, {{"Origin", target->origin}}};
}

Duration Manager::jittered(Duration wait) {
  double random = 0;
  if (timings_.jitter_random) {
    random = timings_.jitter_random();
  } else {
    std::uint32_t bits = 0;
    if (support::platform::SecureRandomBytes(&bits, sizeof bits)) random = bits / 4294967296.0;
  }
  return JitteredWait(wait, timings_.backoff_jitter, random);
}

void Manager::note_loss() {
  const auto now = net::Clock::now();
  std::optional<support::Error> probe = liveness_->take_probe_failure();
  std::string reason = "session closed";
  std::string_view counted = "closed";
  if (probe) {
    reason = "probe unanswered: " + probe->message();
    counted = "probe";
  } else if (sess_->failure()) {
    const auto close = conn_ ? conn_->received_close() : std::nullopt;
    reason = DescribeSessionLoss(*sess_->failure(), close);
    counted = SessionLossReason(*sess_->failure(), close);
  }
  metrics::Increment(metrics_->reconnects, counted);
  metrics::Emit({.type = "dataplane_lost", .tunnel_id = tunnelID_, .reason = counted});
  metrics_->session_live = false;
  support::logf({.tunnel_id = tunnelID_, .error = reason},
                "[WARN] data plane lost: {}; reconnecting", reason);
  lost_at_ = now;
  if (probe || now - session_started_ >= timings_.backoff_reset_after) {
    // A session that lived (or a path a probe found dead): dial at once.
    next_wait_ = Duration::zero();
    if (!probe) backoff_ = settings_.BackoffInitial;
  } else {
    next_wait_ = jittered(backoff_);
    backoff_ = nextBackoff(backoff_, settings_.BackoffMax);
  }
  // The old connection's ping loop has nothing left to do.
  if (pingDone_) pingDone_->close();
  pingDone_.reset();
  conn_.reset();
  sess_.reset();
}

Result<SessionPtr> Manager::initializeSession(net::WebSocketConnPtr conn) {
  auto activity = std::make_shared<LinkActivity>();
  if (timings_.check_regular_pongs) activity->pong_limit = settings_.PingTimeout;
  activity->metrics = metrics_;
  auto session = setupWSSmuxSession(conn, settings_, timings_, activity);
  if (!session) {
    conn->close_now();
    return support::fail(support::wrap("smux client", std::move(session.error())));
  }
  // The previous session, if any, is no longer live and its close has already
  // released its connection; only its ping loop is left to end.
  conn_ = conn;
  sess_ = *session;
  activity->frames = [weak = std::weak_ptr<streammux::Session>(sess_)]() -> std::uint64_t {
    auto live = weak.lock();
    return live ? live->frames_received() : 0;
  };
  if (pingDone_) pingDone_->close();
  pingDone_ = std::make_shared<net::StopSignal>(executor_);
  net::StartPingLoop(pingDone_, conn_, settings_.PingInterval, settings_.PingTimeout,
                     [activity](net::Clock::time_point began) {
                       activity->on_ping_sent(began);
                       activity->on_ping_written(net::Clock::now());
                     });
  liveness_->watch(sess_, conn_, std::move(activity));
  session_started_ = net::Clock::now();
  metrics_->session_live = true;
  metrics_->last_heard = session_started_;
  if (!announced_) {
    announced_ = true;
    metrics::Emit({.type = "ready", .tunnel_id = tunnelID_});
  }
  if (lost_at_) {
    const double down = std::chrono::duration<double>(session_started_ - *lost_at_).count();
    metrics_->recovery.observe(down);
    metrics::Emit({.type = "dataplane_restored",
                   .tunnel_id = tunnelID_,
                   .down_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  session_started_ - *lost_at_)
                                  .count()});
    support::logf({.tunnel_id = tunnelID_}, "[INFO] data plane restored after {:.1f}s", down);
    lost_at_.reset();
  }
  return sess_;
}

asio::awaitable<Result<SessionPtr>> Manager::EnsureSession() {
  co_await lock();
  if (stopped_) {
    unlock();
    co_return support::fail("stopped", support::Errc::stopped);
  }
  if (live()) {
    SessionPtr current = sess_;
    unlock();
    co_return current;
  }
  auto params = sessionDialParams();
  if (params.url.empty()) {
    unlock();
    co_return support::fail("invalid websocket url");
  }
  if (sess_) note_loss();
  // A cancelled caller (the run is ending) gets "stopped" like a closed manager.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  auto given_up = [this, cancel] {
    return stopped_ || cancel.cancelled() != asio::cancellation_type::none;
  };
  // Until a dial fails short of the relay, a new route is no reason to hurry.
  bool network_may_help = false;
  while (!given_up()) {
    if (next_wait_ > Duration::zero()) {
      const Duration wait = std::exchange(next_wait_, Duration::zero());
      backoff_waits_.push_back(wait);
      // Close, a network change or a wake-up ends the wait early.
      unlock();
      co_await liveness_->wait(wait, network_may_help);
      co_await lock();
      if (live()) {
        SessionPtr current = sess_;
        unlock();
        co_return current;
      }
      if (given_up()) break;
    }
    net::WebSocketDialOptions options;
    options.headers = params.headers;
    options.handshake_timeout = timings_.dial_timeout;
    options.connect_timeout = timings_.connect_attempt_timeout;
    options.close_timeout = timings_.close_timeout;
    auto conn = co_await net::DialWebSocket(params.url, options);
    metrics::Increment(metrics_->dials, conn ? "ok" : DialFailureReason(conn.error()));
    if (conn) {
      auto session = initializeSession(std::move(*conn));
      if (session) {
        unreachable_wait_ = timings_.unreachable_retry_initial;
        unlock();
        co_return std::move(*session);
      }
      support::log_debug("data plane: {}", session.error().message());
    } else {
      support::log_debug("data plane: dial failed: {}", conn.error().message());
    }
    network_may_help = conn ? false : !conn.error().has(net::WsErrc::bad_handshake);
    // Dial and set-up errors are not reported: the caller only ever sees a
    // session or "stopped".
    if (!conn && support::has_condition(conn.error(), support::Cond::unreachable)) {
      next_wait_ = jittered(unreachable_wait_);
      unreachable_wait_ = nextBackoff(unreachable_wait_, timings_.unreachable_retry_max);
    } else {
      unreachable_wait_ = timings_.unreachable_retry_initial;
      next_wait_ = jittered(backoff_);
      backoff_ = nextBackoff(backoff_, settings_.BackoffMax);
    }
  }
  unlock();
  co_return support::fail("stopped", support::Errc::stopped);
}

asio::awaitable<void> Manager::Close() {
  // Set before the lock, so that a back-off wait ended here does not dial.
  stopped_ = true;
  metrics_->session_live = false;
  liveness_->stop();
  co_await lock();
  if (pingDone_) {
    pingDone_->close();
    pingDone_.reset();
  }
  if (sess_) {
    SessionPtr session = std::move(sess_);
    auto closed = co_await session->close();
    (void)closed;
  }
  if (conn_) {
    conn_->close_now();
    conn_.reset();
  }
  sess_.reset();
  unlock();
}

}  // namespace quorvantis::dataplane
