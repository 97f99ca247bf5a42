#include "control/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "control/wsurl.hpp"
#include "support/logger.hpp"
#include "support/platform_time.hpp"
#include "support/strings.hpp"

namespace quorvantis::control {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Each field is padded to two digits, so five past nine reads "09:05:00".
std::string LocalClock() {
  std::tm local{};
  support::platform::LocalTime(std::time(nullptr), &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

// "unknown" covers both a payload that does not decode and one with an empty reason.
std::string extractTunnelCloseReason(const v1::Envelope& envelope) {
  v1::LifecycleEventPayload payload;
  if (envelope.DecodePayload(payload) && !payload.Reason.empty()) return payload.Reason;
  return "unknown";
}

void logWebSocketReadError(const support::Error& error,
                           const std::optional<net::WsCloseStatus>& close) {
  if (close && error.has(net::WsErrc::close_received)) {
    const int code = close->code;
    if (code == 1000 || code == 1001 || code == 1006) {
      support::logf("WebSocket closed by server (code {}). Exiting cleanly.", code);
    } else {
      support::logf("WebSocket closed (code {}): {}. Exiting.", code,
                    support::EscapeControl(error.message()));
    }
    return;
  }
  // A truncated message decodes to end_of_stream too ("unexpected EOF").
  if (error.has(support::Errc::end_of_stream) ||
      error.has(support::Errc::unexpected_end_of_stream)) {
    support::logf("WebSocket connection ended (EOF). Exiting cleanly.");
    return;
  }
  const std::string text = support::EscapeControl(error.message());
  support::logf({.error = text}, "WebSocket ended: {}", text);
}

// Returns true only when the tunnel is gone, and by then `stop` has been closed. False means keep
// reading, also after a message that could not be understood.
bool Watcher::handleControlMessage(const v1::Envelope& envelope, AckSignal& ack,
                                   IntervalQueue& queue, net::StopSignal& stop,
                                   Duration watch_interval, ReaderState& state) {
  const std::string& type = envelope.Type;
  if (type == "pong") {
    out_->Printf("💓 Ping received at {}\n", LocalClock());
  } else if (type == "error") {
    // An error message from the server does not end the watch; one without readable text is passed
    // over.
    v1::ErrorPayload payload;
    if (envelope.DecodePayload(payload) && !payload.Message.empty()) {
      out_->Printf("❌ Error: {}\n", support::EscapeControl(payload.Message));
    }
  } else if (type == "subscribed") {
    // The ack silences warnOnMissingAck. The interval then moves the fallback watcher from its
    // initial pace to the configured one; zero or less leaves the pace as it is.
    notifyAckReceived(ack);
    if (watch_interval.count() > 0) updateFallbackInterval(queue, watch_interval);
    out_->Printf("📨 Message: {}\n", type);  // "subscribed", nothing else
  } else if (type == "tunnel_closed") {
    logDebug("tunnel_closed reason={}", support::EscapeControl(extractTunnelCloseReason(envelope)));
    out_->Println("Tunnel was removed. Exiting.");
    stop.close();
    return true;
  } else if (type == "tunnel_updated") {
    v1::LifecycleEventPayload payload;
    // An undecodable update is skipped; the fallback polls still report the tunnel's state.
    if (!envelope.DecodePayload(payload)) return false;
    // Expiry ends the watch just as "tunnel_closed" does, so it is tested before the filter for
    // repeated statuses.
    if (payload.Status == "expired") {
      out_->Println("Tunnel was removed. Exiting.");
      stop.close();
      return true;
    }
    // Updates "active", "active", "paused" print two lines: the repeat is dropped.
    if (payload.Status.empty() || payload.Status == state.last_status) return false;
    printTunnelStatusChange(payload.Status);
    state.last_status = payload.Status;
  } else {
    out_->Printf("📨 Message: {}\n", support::EscapeControl(type));
  }
  return false;
}

// Waits in the background for the first ack or for ack_timeout. A missing ack brings a warning and
// nothing more, since the fallback watcher is already polling.
void Watcher::warnOnMissingAck(std::shared_ptr<AckSignal> ack, net::StopSignal& owner) {
  // Fetched before co_spawn because the capture moves `ack`, and the order in which arguments are
  // evaluated is not fixed.
  auto executor = ack->get_executor();
  asio::co_spawn(
      executor,
      [self = *this, ack = std::move(ack)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, self.settings_.ack_timeout);
        auto first = co_await (ack->async_receive(asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        // Index 0 is the ack, 1 the timer. An ack sent before this wait began is found in the
        // channel's buffer.
        if (first.index() == 0) co_return;
        logDebug("falling back from WS subscription ACK path to HTTP poll path");
        self.out_->Println(
            "⚠️ No 'subscribed' ACK received from server; relying on fallback monitoring");
      },
      owner.tasks().adapt(asio::detached));
}

// Handles messages one at a time, in the order they arrive. `state` lives as long as this loop, so
// repeated statuses are filtered per connection.
asio::awaitable<void> Watcher::reader_loop(net::WebSocketConnPtr conn,
                                           std::shared_ptr<AckSignal> ack,
                                           std::shared_ptr<IntervalQueue> queue,
                                           net::StopSignalPtr stop, Duration watch_interval) {
  ReaderState state;
  while (true) {
    auto message = co_await conn->read_message();
    if (!message) {
      logWebSocketReadError(message.error(), conn->received_close());
      break;
    }
    auto envelope = v1::Decode<v1::Envelope>(message->data);
    // A message that is no valid envelope ends the watch like a failed read.
    if (!envelope) {
      logWebSocketReadError(envelope.error(), std::nullopt);
      break;
    }
    // The handler has closed `stop` already, so the closing below is not needed.
    if (handleControlMessage(*envelope, *ack, *queue, *stop, watch_interval, state)) co_return;
  }
  // Wakes ConnectWebSocketWithAuth, which would otherwise go on waiting beside a finished reader.
  stop->close();
}

// Returns when the watch is over. A bad URL or a failed dial is logged and returns normally before
// any task has started, so no fallback polling runs in that case.
asio::awaitable<void> Watcher::ConnectWebSocketWithAuth(std::optional<net::HttpClient> client,
                                                        std::string serverURL, std::string tunnelID,
                                                        std::string bearer_token,
                                                        config::RuntimeSettings runtime) {
  auto url = buildControlWebSocketURL(serverURL, tunnelID);
  if (!url) {
    support::logf("Failed to connect to WebSocket: {}", url.error().message());
    co_return;
  }
  net::WebSocketDialOptions options;
  // A null pointer stands for "no client". The client is only lent here because the fallback
  // watcher needs it afterwards.
  options.headers = wsDialHeaders(client ? &*client : nullptr, serverURL, bearer_token);
  options.handshake_timeout = settings_.ws_handshake_timeout;
  auto dialed = co_await net::DialWebSocket(std::move(*url), std::move(options));
  if (!dialed) {
    support::logf("Failed to connect to WebSocket: {}", dialed.error().message());
    co_return;
  }
  net::WebSocketConnPtr conn = std::move(*dialed);
  out_->Printf("✅ WebSocket connected\n");

  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<net::StopSignal>(executor);
  // Room for one item lets the reader leave an ack or an interval before the other side has begun
  // to wait for it.
  auto ack = std::make_shared<AckSignal>(executor, 1);
  auto queue = std::make_shared<IntervalQueue>(executor, 1);

  // The watch's tasks belong to `stop`. However the watch ends (one of them
  // closing `stop`, or the caller cancelling this wait), `stop` is closed,
  // which cancels them, and the connection is closed.
  struct Ending {
    // The references stay valid because `ending` is declared after `stop` and `conn` and is
    // therefore destroyed before them.
    net::StopSignal& stop;
    net::WebSocketConn& conn;
    // A destructor does this because cancellation leaves the wait by an exception and skips the
    // lines after it. On the normal path both objects are closed a second time here, so both calls
    // must bear repetition.
    ~Ending() {
      stop.close();
      conn.close_now();
    }
  } ending{*stop, *conn};

  warnOnMissingAck(ack, *stop);
  startFallbackTunnelWatcherWithAuth(executor, client, serverURL, tunnelID, bearer_token,
                                     settings_.watcher_initial_interval, queue, stop);
  // The lambda holds its own shares of the connection, the channels and the signal, as the reader
  // may still be unwinding after this coroutine has returned.
  asio::co_spawn(
      executor,
      [self = *this, conn, ack, queue, stop, interval = runtime.WatchInterval]() mutable
      -> asio::awaitable<void> { co_await self.reader_loop(conn, ack, queue, stop, interval); },
      stop->tasks().adapt(asio::detached));
  net::StartControlPingLoop(stop, conn, runtime.PingInterval, runtime.PingTimeout);

  co_await stop->wait();
  conn->close_now();
}

asio::awaitable<void> ConnectWebSocketWithAuth(std::optional<net::HttpClient> client,
                                               std::string serverURL, std::string tunnelID,
                                               std::string bearer_token,
                                               config::RuntimeSettings runtime, Settings settings) {
  // Awaited here so that `watcher`, on which the member coroutine works, outlives it.
  Watcher watcher(StdOut(), settings);
  co_await watcher.ConnectWebSocketWithAuth(std::move(client), std::move(serverURL),
                                            std::move(tunnelID), std::move(bearer_token), runtime);
}

}  // namespace quorvantis::control
