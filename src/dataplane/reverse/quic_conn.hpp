#pragma once

// One QUIC client connection with unreliable datagrams (ngtcp2 + GnuTLS),
// driven by the io_context that dials it: a UDP socket of its own, one
// expiry timer re-armed after every read and write, and no other tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "dataplane/relay_address.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

enum class QUICErrc {
  datagram_too_large = 1,  // does not fit one DATAGRAM frame on the current path
  datagrams_disabled,      // the peer did not enable datagrams
  connection_closed,       // the connection has ended (closed by either side or timed out)
};
const std::error_category& quic_category() noexcept;
std::error_code make_error_code(QUICErrc e) noexcept;

struct QUICSettings {
  std::string alpn{"quorvantis-quic"};
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(30)};
  std::uint64_t max_datagram_frame_size{16383};
};

class QUICConnection {
 public:
  virtual ~QUICConnection() = default;

  // Sends one datagram now. Fails with datagram_too_large, datagrams_disabled
  // or connection_closed; a datagram that congestion control holds back is
  // lost like any other unreliable datagram.
  virtual support::Status SendDatagram(std::span<const std::uint8_t> data) = 0;

  // The next datagram from the peer; fails with connection_closed (and the
  // reason) once the connection has ended. One receiver at a time; cancellable.
  virtual boost::asio::awaitable<support::Result<std::string>> ReceiveDatagram() = 0;

  // Closes with application error code 0 and an empty reason. Fails only when
  // the closing packet cannot be built or sent; harmless on an ended connection.
  virtual support::Status Close() = 0;
};

// Words for the peer's CONNECTION_CLOSE: the kind and code, the TLS alert a
// transport code 0x100-0x1ff carries, and the peer's reason, its control
// characters escaped (it is the peer's text and may reach the terminal).
std::string remote_close_text(bool application, std::uint64_t code, std::string_view reason);

// Arguments by value: g++ 12 mishandles temporaries bound to references
// across co_await. Resolves the relay, opens a fresh socket and completes the handshake
// (bounded by the handshake time-out). Certificates are checked against the
// system store plus SSL_CERT_FILE / SSL_CERT_DIR, and against `relay.host`.
boost::asio::awaitable<support::Result<std::shared_ptr<QUICConnection>>> DialQUIC(
    boost::asio::any_io_executor executor, RelayAddress relay, QUICSettings settings);

}  // namespace quorvantis::dataplane

namespace std {
template <>
struct is_error_code_enum<quorvantis::dataplane::QUICErrc> : true_type {};
}  // namespace std
