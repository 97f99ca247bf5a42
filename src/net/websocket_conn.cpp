// WebSocket connections over TCP or TLS (Boost.Beast), and the dial.

// Beast masks every outgoing byte of a client's frames with a plain byte
// loop that -O2 leaves scalar; vectorised it costs a fraction of the copy.
// The header-only library is compiled into this file, so the setting reaches it.
#pragma GCC optimize("O3")

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "net/proxy_env.hpp"
#include "net/tls_context.hpp"
#include "net/websocket_dial.hpp"
#include "support/hostport.hpp"

namespace quorvantis::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

class WsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<WsErrc>(value)) {
      case WsErrc::close_received:
        return "websocket: close received";
      case WsErrc::close_sent:
        return "websocket: close sent";
      case WsErrc::closed_connection:
        return "use of closed network connection";
      case WsErrc::connection_lost:
        return "connection closed";
      case WsErrc::bad_handshake:
        return "websocket: bad handshake";
      case WsErrc::message_too_big:
        return "websocket: read limit exceeded";
      case WsErrc::busy:
        return "websocket: operation already in progress";
    }
    return "websocket: unknown error";
  }
};

// RFC 6455 names of the close codes, as shown in close errors.
const char* close_code_name(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
  }
  return nullptr;
}

std::string close_text(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (const char* name = close_code_name(code)) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

// strerror-style texts start with a capital; the rest of the system words
// them in lower case ("connection reset by peer").
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool is_connection_lost(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::shut_down;
}

bool is_end_of_data(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

constexpr std::size_t kWriteBufferBytes = 64 * 1024;

template <class NextLayer>
class BasicConn final : public WebSocketConn,
                        public std::enable_shared_from_this<BasicConn<NextLayer>> {
 public:
  template <class... Args>
  explicit BasicConn(Duration close_timeout, Args&&... args)
      : ws_(std::forward<Args>(args)...),
        deadline_timer_(ws_.get_executor()),
        close_timeout_(close_timeout) {}

  ~BasicConn() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  // Settings for the hot path, applied once the upgrade is done.
  void configure_after_handshake() {
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::pong && pong_handler_) pong_handler_(payload);
    });
  }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    if (read_error_) co_return support::fail(*read_error_);
    auto [ec, n] = co_await ws_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(record_read_error(ec));
    co_return n;
  }

  bool message_done() const override { return ws_.is_message_done(); }
  WsMessageType message_type() const override {
    return ws_.got_text() ? WsMessageType::text : WsMessageType::binary;
  }

  asio::awaitable<support::Result<WsMessage>> read_message() override {
    if (read_error_) co_return support::fail(*read_error_);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(record_read_error(ec));
    WsMessage message;
    message.type = ws_.got_text() ? WsMessageType::text : WsMessageType::binary;
    message.data.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_return message;
  }

  asio::awaitable<support::Result<std::size_t>> write_message(
      std::span<const asio::const_buffer> buffers, WsMessageType type) override {
    ws_.binary(type == WsMessageType::binary);
    auto [ec, n] = co_await ws_.async_write(buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(write_error(ec));
    co_return n;
  }

  asio::awaitable<support::Status> write_ping(std::string payload, Duration limit) override {
    if (ping_in_progress_) co_return support::fail(support::from_code(WsErrc::busy));
    if (payload.size() > 125) co_return support::fail("websocket: ping payload too long");
    auto self = this->shared_from_this();
    ping_in_progress_ = true;
    asio::steady_timer timer(ws_.get_executor());
    timer.expires_after(limit);
    websocket::ping_data data(payload.data(), payload.size());
    auto outcome = co_await (ws_.async_ping(data, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    ping_in_progress_ = false;
    if (outcome.index() == 1) {
      co_return support::fail("websocket ping: i/o timeout", support::Errc::timeout);
    }
    auto [ec] = std::get<0>(outcome);
    if (ec) co_return support::fail(write_error(ec));
    co_return support::Status{};
  }

  asio::awaitable<support::Status> close(int code, std::string reason) override {
    auto self = this->shared_from_this();
    if (close_started_) {
      // The close message went out before: only the network connection is left.
      close_now();
      co_return support::Status{};
    }
    close_started_ = true;
    support::Status result;
    if (!read_error_ && !closed_locally_) {
      asio::steady_timer timer(ws_.get_executor());
      timer.expires_after(close_timeout_);
      websocket::close_reason why;
      why.code = static_cast<std::uint16_t>(code);
      why.reason = reason;
      auto outcome = co_await (ws_.async_close(why, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) {
        auto [ec] = std::get<0>(outcome);
        // operation_aborted here means the stream was already closed or
        // failed (a close received and answered, or a broken link).
        if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed &&
            !read_error_) {
          result = support::fail(write_error(ec));
        }
      }
    }
    close_now();
    co_return result;
  }

  void close_now() override {
    closed_locally_ = true;
    deadline_ = Clock::time_point::max();
    deadline_timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void set_read_limit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }

  void set_read_deadline(Clock::time_point deadline) override {
    deadline_ = deadline;
    if (deadline == Clock::time_point::max() || closed_locally_) return;
    // The watchdog wakes at its own expiry and re-checks the deadline, so a
    // deadline that only moves later needs no timer operation.
    if (!watchdog_armed_ || deadline < watchdog_expiry_) arm_watchdog(deadline);
  }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    pong_handler_ = std::move(handler);
  }

  std::optional<WsCloseStatus> received_close() const override { return received_close_; }

 private:
  void arm_watchdog(Clock::time_point at) {
    watchdog_armed_ = true;
    watchdog_expiry_ = at;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      self->on_watchdog();
    });
  }

  void on_watchdog() {
    watchdog_armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      arm_watchdog(deadline_);
      return;
    }
    // The deadline passed: the pending or next read fails with a time-out.
    timed_out_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  support::Error record_read_error(const error_code& ec) {
    read_error_ = classify(ec, "read");
    return *read_error_;
  }

  support::Error write_error(const error_code& ec) { return classify(ec, "write"); }

  support::Error classify(const error_code& ec, const char* op) {
    if (timed_out_)
      return support::Error("websocket " + std::string(op) + ": i/o timeout",
                            support::Errc::timeout);
    if (ec == websocket::error::closed) {
      auto reason = ws_.reason();
      received_close_ = WsCloseStatus{reason.code, std::string(reason.reason.c_str())};
      return support::Error(close_text(reason.code, received_close_->reason),
                            WsErrc::close_received);
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return support::Error("websocket: read limit exceeded", WsErrc::message_too_big);
    }
    if (closed_locally_) {
      return support::Error("use of closed network connection", WsErrc::closed_connection);
    }
    if (close_started_ && ec == asio::error::operation_aborted) {
      return support::Error("websocket: close sent", WsErrc::close_sent);
    }
    if (is_end_of_data(ec)) {
      if (std::string(op) == "read") {
        received_close_ = WsCloseStatus{1006, ""};
        return support::Error(close_text(1006, "unexpected EOF"), WsErrc::close_received);
      }
      return support::Error(std::string(op) + ": connection closed", WsErrc::connection_lost);
    }
    if (is_connection_lost(ec)) {
      return support::Error(std::string(op) + ": " + lower_first(ec.message()),
                            WsErrc::connection_lost);
    }
    return support::Error("websocket " + std::string(op) + ": " + lower_first(ec.message()),
                          std::error_code(ec));
  }

  websocket::stream<NextLayer> ws_;
  asio::steady_timer deadline_timer_;
  Duration close_timeout_;
  Clock::time_point deadline_{Clock::time_point::max()};
  Clock::time_point watchdog_expiry_{};
  bool watchdog_armed_{false};
  bool timed_out_{false};
  bool closed_locally_{false};
  bool close_started_{false};
  bool ping_in_progress_{false};
  std::optional<support::Error> read_error_;
  std::optional<WsCloseStatus> received_close_;
  std::function<void(std::string_view)> pong_handler_;
};

using PlainConn = BasicConn<tcp::socket>;
using TLSConn = BasicConn<beast::ssl_stream<tcp::socket>>;

struct DialTarget {
  bool tls{false};
  std::string host;  // without brackets
  std::string port;
  std::string path_and_query;
};

support::Result<DialTarget> parse_dial_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return support::fail("malformed ws or wss URL: " + parsed.error().message());
  DialTarget target;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    target.tls = false;
  } else if (scheme == "wss") {
    target.tls = true;
  } else {
    return support::fail("malformed ws or wss URL");
  }
  std::string host = parsed->encoded_host().decode();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return support::fail("malformed ws or wss URL: missing host");
  target.host = host;
  target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                              : (target.tls ? "443" : "80");
  target.path_and_query =
      parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.path_and_query += "?" + std::string(parsed->encoded_query());
  return target;
}

support::Error dial_error(const error_code& ec, const std::string& what) {
  return support::Error(what + ": " + lower_first(ec.message()), std::error_code(ec));
}

void fill_response(WebSocketDialResponse* out, const websocket::response_type& response) {
  if (out == nullptr || response.result_int() == 0) return;
  out->status = static_cast<int>(response.result_int());
  out->reason = std::string(response.reason());
  out->headers.clear();
  for (const auto& field : response) {
    out->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out->body = response.body();
}

template <class Conn>
asio::awaitable<support::Result<WebSocketConnPtr>> upgrade(std::shared_ptr<Conn> conn,
                                                           const DialTarget& target,
                                                           const WebSocketDialOptions& options,
                                                           WebSocketDialResponse* response) {
  auto& ws = conn->ws();
  ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) request.insert(name, value);
      }));
  std::string host_header = target.host;
  bool default_port = target.port == (target.tls ? "443" : "80");
  if (!default_port || host_header.find(':') != std::string::npos) {
    host_header =
        default_port ? "[" + target.host + "]" : support::JoinHostPort(target.host, target.port);
  }
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, host_header, target.path_and_query,
                                          asio::as_tuple(asio::use_awaitable));
  fill_response(response, answer);
  if (ec == websocket::condition::handshake_failed) {
    std::string text = "websocket: bad handshake";
    if (answer.result_int() != 0) {
      text += fmt::format(" (HTTP {} {})", answer.result_int(), std::string(answer.reason()));
    }
    co_return support::fail(text, WsErrc::bad_handshake);
  }
  if (ec) co_return support::fail(dial_error(ec, "websocket handshake"));
  conn->configure_after_handshake();
  co_return WebSocketConnPtr(std::move(conn));
}

asio::awaitable<support::Result<WebSocketConnPtr>> dial_steps(DialTarget target,
                                                              WebSocketDialOptions options,
                                                              WebSocketDialResponse* response) {
  auto executor = co_await asio::this_coro::executor;

  std::optional<ProxyEndpoint> proxy;
  if (options.proxy_from_environment) {
    auto found = ProxyFromEnvironment(target.tls ? "wss" : "ws", target.host, target.port);
    if (!found) co_return support::fail(std::move(found.error()));
    proxy = std::move(*found);
  }
  const std::string& connect_host = proxy ? proxy->host : target.host;
  const std::string& connect_port = proxy ? proxy->port : target.port;

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      connect_host, connect_port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    co_return support::fail(dial_error(resolve_ec, "dial tcp: lookup " + connect_host));
  }
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return support::fail(dial_error(
        connect_ec, "dial tcp " + support::JoinHostPort(connect_host, connect_port) + ": connect"));
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    auto tunnel =
        co_await ProxyConnect(socket, *proxy, support::JoinHostPort(target.host, target.port));
    if (!tunnel) co_return support::fail(std::move(tunnel.error()));
  }

  if (!target.tls) {
    auto conn = std::make_shared<PlainConn>(options.close_timeout, std::move(socket));
    co_return co_await upgrade(std::move(conn), target, options, response);
  }

  auto context = MakeClientTLSContext();
  if (!context) co_return support::fail(std::move(context.error()));
  auto conn = std::make_shared<TLSConn>(options.close_timeout, std::move(socket), *context);
  auto& tls = conn->ws().next_layer();
  if (auto peer = ConfigureTLSPeer(tls.native_handle(), target.host); !peer) {
    co_return support::fail(std::move(peer.error()));
  }
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return support::fail(dial_error(tls_ec, "tls handshake"));
  co_return co_await upgrade(std::move(conn), target, options, response);
}

}  // namespace

const std::error_category& websocket_category() noexcept {
  static const WsCategory category;
  return category;
}

std::error_code make_error_code(WsErrc e) noexcept {
  return {static_cast<int>(e), websocket_category()};
}

bool IsConnClosed(const support::Error& error) {
  return error.has(WsErrc::close_received) || error.has(WsErrc::close_sent) ||
         error.has(WsErrc::closed_connection) || error.has(WsErrc::connection_lost) ||
         error.has(support::Errc::end_of_stream);
}

asio::awaitable<support::Result<WebSocketConnPtr>> DialWebSocket(std::string url,
                                                                 WebSocketDialOptions options,
                                                                 WebSocketDialResponse* response) {
  auto target = parse_dial_url(url);
  if (!target) co_return support::fail(std::move(target.error()));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor);
  limit.expires_after(options.handshake_timeout);
  auto outcome = co_await (dial_steps(std::move(*target), std::move(options), response) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return support::fail("dial: i/o timeout", support::Errc::timeout);
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace quorvantis::net
