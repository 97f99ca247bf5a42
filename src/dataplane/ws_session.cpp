#include "dataplane/ws_session.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <functional>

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
using namespace asio::experimental::awaitable_operators;

Result<DataPlaneURL> buildWebSocketURL(const std::string& serverURL, const std::string& tunnelID,
                                       const std::string& dpAuthToken) {
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed) {
    return support::fail("parse \"" + serverURL + "\": " + parsed.error().message());
  }
  std::string scheme = support::ToLower(parsed->scheme());
  std::string host(parsed->encoded_host_and_port());
  // The parser also takes relative references, so text without a scheme gets this far.
  // "relay:8080" is caught as well: it parses as the scheme "relay" with no host.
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
  // These assignments replace parameters of the same name in serverURL, while its other parameters
  // stay. With a blank token, an auth value already in serverURL is kept too.
  query["mode"] = {"data"};
  query["tunnel_id"] = {tunnelID};
  std::string token = support::TrimSpace(dpAuthToken);
  if (!token.empty()) query["auth"] = {token};
  DataPlaneURL result;
  result.url = ws_scheme + "://" + host + "/ws?" + support::EncodeQuery(query);
  result.origin = scheme + "://" + host;
  return result;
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

// With a maximum of 5 s, a start of 1 s gives waits of 1, 2, 4, 5, 5 s.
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

DataPlaneSession::DataPlaneSession(SessionPtr session, net::WebSocketConnPtr conn,
                                   net::StopSignalPtr ping_stop)
    : session_(std::move(session)), conn_(std::move(conn)), ping_stop_(std::move(ping_stop)) {}

// A destructor cannot await the session's close, so it only stops the pings and drops the
// connection; call cleanup first for an orderly end. The null checks cover an object whose members
// were moved away.
DataPlaneSession::~DataPlaneSession() {
  if (ping_stop_) ping_stop_->close();
  if (conn_) conn_->close_now();
}

asio::awaitable<void> DataPlaneSession::cleanup() {
  if (ping_stop_) ping_stop_->close();
  if (session_) {
    auto closed = co_await session_->close();
    (void)closed;
  }
  if (conn_) conn_->close_now();
}

void DataPlaneSession::abandon() {
  if (ping_stop_) ping_stop_->close();
  ping_stop_.reset();
  conn_.reset();
  session_.reset();
}

asio::awaitable<Result<DataPlaneSession>> CreateDataPlaneSession(DataPlaneURL target,
                                                                 config::RuntimeSettings settings,
                                                                 DataPlaneTimings timings,
                                                                 SessionOptions options) {
  // A configuration the multiplexer refuses would only be found on a
  // connection made for nothing.
  if (auto valid = streammux::VerifyConfig(DataPlaneMuxConfig(settings)); !valid) {
    co_return support::fail(support::wrap("smux client", std::move(valid.error())));
  }
  net::WebSocketDialOptions dial;
  dial.headers = {{"Origin", target.origin}};
  dial.handshake_timeout = timings.dial_timeout;
  if (options.limit_each_connect) dial.connect_timeout = timings.connect_attempt_timeout;
  dial.close_timeout = timings.close_timeout;
  auto conn = co_await net::DialWebSocket(target.url, dial);
  if (!conn) co_return support::fail(support::wrap("ws dial", std::move(conn.error())));
  // The ping loop starts before the session.
  auto ping_stop = std::make_shared<net::StopSignal>(co_await asio::this_coro::executor);
  std::function<void(net::Clock::time_point)> on_written;
  if (options.activity) {
    on_written = [activity = options.activity](net::Clock::time_point began) {
      activity->on_ping_sent(began);
      activity->on_ping_written(net::Clock::now());
    };
  }
  net::StartPingLoop(ping_stop, *conn, settings.PingInterval, settings.PingTimeout,
                     std::move(on_written));
  auto session = setupWSSmuxSession(*conn, settings, timings, std::move(options.activity));
  if (!session) {
    ping_stop->close();
    (*conn)->close_now();
    co_return support::fail(support::wrap("smux client", std::move(session.error())));
  }
  co_return DataPlaneSession(std::move(*session), std::move(*conn), std::move(ping_stop));
}

asio::awaitable<Result<DataPlaneSession>> CreateDataPlaneSession(std::string serverURL,
                                                                 std::string tunnelID,
                                                                 std::string dpAuthToken,
                                                                 config::RuntimeSettings settings,
                                                                 DataPlaneTimings timings) {
  auto target = buildWebSocketURL(serverURL, tunnelID, dpAuthToken);
  if (!target) co_return support::fail(std::move(target.error()));
  SessionOptions single;  // a named local: see EnsureSession
  co_return co_await CreateDataPlaneSession(std::move(*target), settings, std::move(timings),
                                            std::move(single));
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
  } else if (const auto& failure = current_->session()->failure()) {
    const auto close = current_->conn()->received_close();
    reason = DescribeSessionLoss(*failure, close);
    counted = SessionLossReason(*failure, close);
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
  // The session's close releases its connection; its ping loop has nothing
  // left to do.
  current_->abandon();
  current_.reset();
}

void Manager::initializeSession(DataPlaneSession made, std::shared_ptr<LinkActivity> activity) {
  current_.emplace(std::move(made));
  activity->frames = [weak = std::weak_ptr<streammux::Session>(current_->session())] {
    auto live = weak.lock();
    return live ? live->frames_received() : std::uint64_t{0};
  };
  liveness_->watch(current_->session(), current_->conn(), std::move(activity));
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
}

asio::awaitable<Result<SessionPtr>> Manager::EnsureSession() {
  auto held = co_await mu_.lock();
  if (!held || stopped_) co_return support::fail("stopped", support::Errc::stopped);
  if (live()) co_return current_->session();
  auto target = buildWebSocketURL(serverURL_, tunnelID_, dpAuthToken_);
  if (!target) co_return support::fail("invalid websocket url");
  if (current_) note_loss();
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
      held.unlock();
      co_await liveness_->wait(wait, network_may_help);
      held = co_await mu_.lock();
      if (!held) break;
      if (live()) co_return current_->session();
      if (given_up()) break;
    }
    auto activity = std::make_shared<LinkActivity>();
    if (timings_.check_regular_pongs) activity->pong_limit = settings_.PingTimeout;
    activity->metrics = metrics_;
    // A named local: g++ 12 destroys a class temporary inside co_await twice.
    SessionOptions options{.limit_each_connect = true, .activity = activity};
    liveness_->dial_begun();
    auto raced =
        co_await (CreateDataPlaneSession(*target, settings_, timings_, std::move(options)) ||
                  liveness_->dial_cut());
    liveness_->dial_ended();
    if (raced.index() == 1) {
      // Begun on a path that may be gone: dial again at once.
      support::log_debug("data plane: dial given up after a wake-up or network change");
      continue;
    }
    auto made = std::move(std::get<0>(raced));
    metrics::Increment(metrics_->dials, made ? "ok" : DialFailureReason(made.error()));
    if (made) {
      unreachable_wait_ = timings_.unreachable_retry_initial;
      initializeSession(std::move(*made), std::move(activity));
      co_return current_->session();
    }
    // Dial errors are not reported: the caller only ever sees a session or
    // "stopped".
    support::log_debug("data plane: dial failed: {}", made.error().message());
    network_may_help = !made.error().has(net::WsErrc::bad_handshake);
    if (support::has_condition(made.error(), support::Cond::unreachable)) {
      next_wait_ = jittered(unreachable_wait_);
      unreachable_wait_ = nextBackoff(unreachable_wait_, timings_.unreachable_retry_max);
    } else {
      unreachable_wait_ = timings_.unreachable_retry_initial;
      next_wait_ = jittered(backoff_);
      backoff_ = nextBackoff(backoff_, settings_.BackoffMax);
    }
  }
  co_return support::fail("stopped", support::Errc::stopped);
}

asio::awaitable<void> Manager::Close() {
  // Set before the lock, so that a back-off wait ended here does not dial.
  stopped_ = true;
  metrics_->session_live = false;
  liveness_->stop();
  // Taken even by a caller cancelled meanwhile: the session must be closed.
  support::AsyncMutex::Guard held;
  while (!held) held = co_await mu_.lock();
  if (current_) {
    DataPlaneSession closing = std::move(*current_);
    current_.reset();
    co_await closing.cleanup();
  }
}

}  // namespace quorvantis::dataplane
