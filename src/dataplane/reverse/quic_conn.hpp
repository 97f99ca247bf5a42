#pragma once

// One QUIC client connection with unreliable datagrams: the socket shell
// around a QUICClientCore (quic_core.hpp), driven by the io_context that
// dials it: a UDP socket of its own (its packets taken in batches where the
// system allows), one expiry timer moved only to an earlier time, and no
// other tasks but a wait for the socket to take a packet it refused. Once
// open, the acknowledgement of the peer's packets rides on the next
// datagram out when one follows within a millisecond.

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
#include "dataplane/reverse/quic_core.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

class QUICConnection {
 public:
  virtual ~QUICConnection() = default;

  // Sends one datagram now. Fails with datagram_too_large, datagrams_disabled
  // or the connection's end error; a datagram that congestion control holds
  // back, or offered while the socket holds earlier packets back, is lost
  // like any other unreliable datagram (held_back).
  virtual support::Result<DatagramFate> SendDatagram(std::span<const std::uint8_t> data) = 0;

  // The next datagram from the peer; fails with the end error once the
  // connection has ended (its QUICErrc says why: closed_by_peer with the
  // peer's code and reason in the text, idle_timeout, ...). One receiver at a
  // time; cancellable.
  virtual boost::asio::awaitable<support::Result<std::string>> ReceiveDatagram() = 0;

  // Closes with application error code 0 and an empty reason. Fails only when
  // the closing packet cannot be built or sent; harmless on an ended connection.
  virtual support::Status Close() = 0;
};

// Arguments by value: g++ 12 mishandles temporaries bound to references
// across co_await. Resolves the relay, opens a fresh socket and completes the handshake
// (bounded by the handshake time-out). Certificates are checked against the
// system store plus SSL_CERT_FILE / SSL_CERT_DIR, and against `relay.host`.
boost::asio::awaitable<support::Result<std::shared_ptr<QUICConnection>>> DialQUIC(
    boost::asio::any_io_executor executor, RelayAddress relay, QUICSettings settings);

}  // namespace quorvantis::dataplane
