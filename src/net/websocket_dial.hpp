#pragma once

// WebSocket client connections (RFC 6455) for the data plane and the control
// watch: dialling over TCP or TLS, optionally through the HTTP proxy that the
// environment names, and a connection object with the few operations both
// users need.
//
// Dial:
//   auto conn = co_await net::DialWebSocket("wss://relay.example/ws?watch=t1",
//                                           {.headers = {{"Cookie", "a=1"}, {"Cookie", "b=2"}}});
//   - `ws` goes over TCP, `wss` over TLS (OpenSSL: peer verification on, the URL's
//     host as server name, trusting the system store plus SSL_CERT_FILE /
//     SSL_CERT_DIR when set, classical key-exchange groups only).
//   - The proxy comes from the environment: http_proxy / HTTP_PROXY for ws,
//     https_proxy / HTTPS_PROXY for wss, with no_proxy / NO_PROXY honoured; the
//     tunnel through it is an HTTP CONNECT (Basic credentials from the proxy URL).
//   - The whole dial (resolve, connect, CONNECT, TLS, upgrade) is bounded by
//     `handshake_timeout`; running out gives an error carrying Errc::timeout
//     whose text contains "i/o timeout".
//   - No subprotocol, no extension (no compression). Headers are sent exactly as
//     given, in order, repeated names included; nothing else is added apart from
//     what RFC 6455 requires (Host, Upgrade, Connection, Sec-WebSocket-Key/-Version).
//   - A refused upgrade (any answer but 101) fails with "websocket: bad handshake"
//     (code WsErrc::bad_handshake); the answer's status is put in `*response`.
//   - Connection failures keep their system code (refused, unreachable ...), so
//     callers can classify them.
//
// Connection (WebSocketConn), shared by the tasks that use it (WebSocketConnPtr):
//   - One reader at a time: read_some() or read_message().
//   - One data-message writer at a time: write_message(). A ping (write_ping) and a
//     close (close) may run alongside it; frames are never interleaved.
//   - Pings from the peer are answered with pongs and its close message is echoed
//     by the connection itself while a read is in progress; read_* then fail with
//     an error carrying WsErrc::close_received ("websocket: close 1000 (normal)")
//     and received_close() tells the code. A connection lost without a close
//     message reports code 1006 ("websocket: close 1006 (abnormal closure):
//     unexpected EOF").
//   - set_read_deadline(): once the deadline passes, the connection is failed: the
//     pending or next read fails with Errc::timeout ("... i/o timeout") and the
//     network connection is closed. Only the caller moves the deadline (for
//     instance from the pong handler).
//   - IsConnClosed(error) tells whether an error of a read or write means that
//     the connection is closed or broken (close received or sent, socket closed
//     on this side, reset, broken pipe, end of data).
//
// Everything runs on the io_context's thread; no operation blocks it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quorvantis::net {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Conditions of the WebSocket layer that callers branch on.
enum class WsErrc {
  close_received = 1,  // the peer's close message arrived (or the link was lost: 1006)
  close_sent,          // this side already sent its close message
  closed_connection,   // "use of closed network connection": closed on this side
  connection_lost,     // reset, broken pipe, end of data, TLS truncation
  bad_handshake,       // the upgrade was refused
  message_too_big,     // an incoming message exceeded the read limit (close 1009 sent)
  busy,                // a second ping or close while one is in progress
  connect_timeout,     // the TCP connect had no answer within its own limit
};
const std::error_category& websocket_category() noexcept;
std::error_code make_error_code(WsErrc e) noexcept;

enum class WsMessageType { text, binary };

struct WsMessage {
  WsMessageType type{WsMessageType::binary};
  std::string data;
};

struct WsCloseStatus {
  int code{0};
  std::string reason;
};

// The HTTP answer to the upgrade request (filled in when one arrived).
struct WebSocketDialResponse {
  int status{0};
  std::string reason;
  HeaderList headers;
  std::string body;
};

struct WebSocketDialOptions {
  // Extra request headers in sending order; a name may repeat.
  HeaderList headers;
  // Limit for the whole dial, from resolving to the end of the upgrade answer.
  Duration handshake_timeout{std::chrono::seconds(45)};
  // Limit for the TCP connect alone (0: none but the whole dial's). A caller
  // that retries soon gets a fresh connect instead of the kernel's growing
  // waits between SYNs.
  Duration connect_timeout{0};
  // Honour http_proxy / https_proxy / no_proxy from the environment.
  bool proxy_from_environment{true};
  // How long close() waits for the closing handshake before it drops the link.
  Duration close_timeout{std::chrono::seconds(1)};
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // --- Reading (one reader task) -------------------------------------------

  // Reads the next bytes of the current data message, starting the next
  // message when the previous one is done; never returns bytes of two
  // messages. May return 0 bytes (empty message or frame). message_type() and
  // message_done() describe the message the bytes came from.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  // As read_some(), but without copying: the bytes are returned as a view
  // into the connection's buffer, valid until the next read or close.
  virtual boost::asio::awaitable<support::Result<std::span<const std::uint8_t>>> read_view(
      std::size_t max) = 0;
  virtual bool message_done() const = 0;
  virtual WsMessageType message_type() const = 0;

  // Reads one whole data message.
  virtual boost::asio::awaitable<support::Result<WsMessage>> read_message() = 0;

  // --- Writing -------------------------------------------------------------

  // Sends the concatenation of `buffers` as one message (one frame).
  virtual boost::asio::awaitable<support::Result<std::size_t>> write_message(
      std::span<const boost::asio::const_buffer> buffers, WsMessageType type) = 0;
  boost::asio::awaitable<support::Result<std::size_t>> write_message(boost::asio::const_buffer data,
                                                                     WsMessageType type) {
    return write_message(std::span<const boost::asio::const_buffer>(&data, 1), type);
  }
  // Sends each of `messages` as one message of `type`, in order: the bytes
  // of one write_message() per message, in fewer socket writes. Returns the
  // total payload count written.
  virtual boost::asio::awaitable<support::Result<std::size_t>> write_messages(
      std::span<const std::span<const boost::asio::const_buffer>> messages, WsMessageType type) = 0;

  // Sends a ping that must be written within `limit` (waiting behind a data
  // message counts). Running out fails with Errc::timeout and may leave the
  // connection failed, like any write cut short.
  virtual boost::asio::awaitable<support::Status> write_ping(std::string payload,
                                                             Duration limit) = 0;

  // Sends a close message with `code` and `reason`, waits up to the dial's
  // close_timeout for the peer's answer, then closes the network connection.
  // Fails only when the close message could not be sent for a reason other
  // than an earlier close; the network connection is closed in every case.
  virtual boost::asio::awaitable<support::Status> close(int code, std::string reason) = 0;

  // Closes the network connection at once, without a closing handshake.
  // Pending operations fail. Safe to call more than once.
  virtual void close_now() = 0;

  // --- Settings ------------------------------------------------------------

  // Largest incoming message in bytes; 0 = no limit (the default).
  virtual void set_read_limit(std::uint64_t bytes) = 0;
  // Absolute read deadline; Clock::time_point::max() removes it (the default).
  virtual void set_read_deadline(Clock::time_point deadline) = 0;
  // While held, the reader leaves the connection unread on purpose (its
  // consumers are behind), so no pong can be seen: the time held does not
  // count against the read deadline, which moves later by that much.
  virtual void hold_read_deadline(bool held) = 0;
  // Called, inside a read, for every pong received.
  virtual void set_pong_handler(std::function<void(std::string_view payload)> handler) = 0;

  // The peer's close message once a read has failed because of it (1006 when
  // the link was lost without one); nothing before.
  virtual std::optional<WsCloseStatus> received_close() const = 0;
};

using WebSocketConnPtr = std::shared_ptr<WebSocketConn>;

// Dials `url` (ws:// or wss://). `response`, when given, receives the HTTP
// answer to the upgrade request, also when the upgrade is refused.
boost::asio::awaitable<support::Result<WebSocketConnPtr>> DialWebSocket(
    std::string url, WebSocketDialOptions options = {}, WebSocketDialResponse* response = nullptr);

// True when a read or write error means the connection is closed or broken.
bool IsConnClosed(const support::Error& error);

}  // namespace quorvantis::net

namespace std {
template <>
struct is_error_code_enum<quorvantis::net::WsErrc> : true_type {};
}  // namespace std
