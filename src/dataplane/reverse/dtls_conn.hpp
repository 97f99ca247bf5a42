#pragma once

// One DTLS 1.2 client connection (OpenSSL 3) over a UDP socket of its own,
// driven by the io_context: OpenSSL sees a small BIO that sends each datagram
// at once and hands it the datagrams the socket received, so nothing blocks
// the io thread. The handshake runs with the first write.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dataplane/relay_address.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

struct DTLSSettings {
  // Largest datagram of a handshake flight.
  std::size_t handshake_mtu{1200};
  // First retransmission of a handshake flight; doubles after each one.
  std::chrono::milliseconds first_retransmission{1000};
};

class DTLSConnection {
 public:
  virtual ~DTLSConnection() = default;

  // Writes `data` as one record (the first write performs the handshake and
  // fails with its error). Not to be called while another write is running.
  virtual boost::asio::awaitable<support::Status> Write(boost::asio::const_buffer data) = 0;

  // The relay's next record (what is left of it, if a read took part of
  // it), as a view valid until the next read. Fails with
  // Errc::end_of_stream ("EOF") when the relay closes. One reader at a time.
  virtual boost::asio::awaitable<support::Result<std::span<const std::uint8_t>>> ReadRecord() = 0;

  // Sends close_notify (once the handshake is done) and closes the socket.
  virtual void Close() = 0;
};

// Arguments by value: g++ 12 mishandles temporaries bound to references
// across co_await. Resolves the relay once and prepares the connection; nothing is sent yet.
boost::asio::awaitable<support::Result<std::shared_ptr<DTLSConnection>>> DialDTLS(
    boost::asio::any_io_executor executor, RelayAddress relay, DTLSSettings settings);

}  // namespace quorvantis::dataplane
