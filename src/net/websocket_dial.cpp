// The WebSocket dial: TCP connect (through the environment's proxy when it
// names one), TLS for wss, the HTTP upgrade, all within one time limit. The
// pure pieces (URL, key, request, answer check) are in websocket_handshake;
// the connection that follows is built by websocket_conn.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/proxy_env.hpp"
#include "net/tls_context.hpp"
#include "net/websocket_conn.hpp"
#include "net/websocket_dial.hpp"
#include "net/websocket_handshake.hpp"
#include "support/hostport.hpp"
#include "support/strings.hpp"

namespace quorvantis::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Joins `what` and the system message, its first letter lowered: "tls handshake" with "Connection
// reset by peer" becomes "tls handshake: connection reset by peer". The original code travels
// along with the text, so callers can still classify the failure.
support::Error dial_error(const error_code& ec, const std::string& what) {
  return support::Error(what + ": " + support::lower_first(ec.message()), std::error_code(ec));
}

// Largest upgrade answer read: its header, and the body of a refusal.
constexpr std::size_t kHandshakeAnswerLimit = 64 * 1024;

// Runs the HTTP upgrade over either stream type; the final call picks the make_websocket_conn
// overload for it. The stream is owned here, so any early return destroys it. `target` and
// `options` are references into the awaiting dial_steps frame, which outlives this coroutine.
template <class Stream>
asio::awaitable<support::Result<WebSocketConnPtr>> upgrade(Stream stream,
                                                           const detail::DialTarget& target,
                                                           const WebSocketDialOptions& options,
                                                           WebSocketDialResponse* response) {
  // The same key goes into the request and into the answer check below, so it has to be kept until
  // the answer is in.
  auto key = detail::new_handshake_key();
  if (!key) co_return support::fail(std::move(key.error()));
  auto request = detail::upgrade_request(target, *key, options.headers);
  auto [write_ec, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return support::fail(dial_error(write_ec, "websocket handshake"));

  // The buffer must outlast the parser's read, since bytes read past the end of the answer stay in
  // it.
  beast::flat_buffer buffer(kHandshakeAnswerLimit);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHandshakeAnswerLimit);
  parser.body_limit(kHandshakeAnswerLimit);
  auto [read_ec, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // Fatal only when the header is incomplete. If the link drops halfway through the body of a 403,
  // the status is already known, so the code goes on and passes the incomplete read to the check
  // as `!read_ec`.
  if (read_ec && !parser.is_header_done()) {
    co_return support::fail(dial_error(read_ec, "websocket handshake"));
  }
  const auto& answer = parser.get();
  // Filled before the check, so a refused upgrade still leaves its status with the caller.
  detail::fill_response(response, answer);
  if (auto accepted = detail::check_upgrade_answer(answer, !read_ec, *key); !accepted) {
    co_return support::fail(std::move(accepted.error()));
  }
  // Frames the server sent right behind its answer are already in `buffer`.
  const auto rest = buffer.data();
  // The span points into `buffer`, which dies with this coroutine. make_websocket_conn is an
  // ordinary function, so its call is over before that happens, but it must not keep the span.
  co_return detail::make_websocket_conn(
      std::move(stream), options.close_timeout,
      {static_cast<const std::uint8_t*>(rest.data()), rest.size()});
}

asio::awaitable<support::Result<WebSocketConnPtr>> dial_steps(detail::DialTarget target,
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
  const std::string connect_what =
      "dial tcp " + support::JoinHostPort(connect_host, connect_port) + ": connect";
  error_code connect_ec;
  if (options.connect_timeout > Duration::zero()) {
    asio::steady_timer limit(executor);
    limit.expires_after(options.connect_timeout);
    auto connected =
        co_await (asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (connected.index() == 1) {
      co_return support::fail(connect_what + ": i/o timeout",
                              make_error_code(WsErrc::connect_timeout));
    }
    connect_ec = std::get<0>(std::get<0>(connected));
  } else {
    auto [ec, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    connect_ec = ec;
  }
  if (connect_ec) co_return support::fail(dial_error(connect_ec, connect_what));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    auto tunnel =
        co_await ProxyConnect(socket, *proxy, support::JoinHostPort(target.host, target.port));
    if (!tunnel) co_return support::fail(std::move(tunnel.error()));
  }

  if (!target.tls) co_return co_await upgrade(std::move(socket), target, options, response);

  auto context = MakeClientTLSContext();
  if (!context) co_return support::fail(std::move(context.error()));
  detail::TLSStream tls(std::move(socket), *context);
  if (!tls.valid()) co_return support::fail("tls: new session: out of memory");
  if (auto peer = ConfigureTLSPeer(tls.native_handle(), target.host); !peer) {
    co_return support::fail(std::move(peer.error()));
  }
  if (auto tls_ec = co_await tls.handshake()) {
    co_return support::fail(dial_error(tls_ec, "tls handshake"));
  }
  co_return co_await upgrade(std::move(tls), target, options, response);
}

}  // namespace

asio::awaitable<support::Result<WebSocketConnPtr>> DialWebSocket(std::string url,
                                                                 WebSocketDialOptions options,
                                                                 WebSocketDialResponse* response) {
  // A malformed URL fails here, before the timer or any network step starts.
  auto target = detail::parse_dial_url(url);
  if (!target) co_return support::fail(std::move(target.error()));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor);
  limit.expires_after(options.handshake_timeout);
  // Whichever side completes first cancels the other. A dial that fails early also counts as
  // complete, because it returns an error result, so its error is reported at once instead of
  // after the timeout.
  auto outcome = co_await (dial_steps(std::move(*target), std::move(options), response) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer. The cancelled dial's frame is gone by now, and the socket it owned with
  // it.
  if (outcome.index() == 1) {
    co_return support::fail("dial: i/o timeout", support::Errc::timeout);
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace quorvantis::net
