#pragma once

// One DTLS 1.2 client connection (OpenSSL 3) over a UDP socket of its own,
// driven by the io_context: OpenSSL sees a small BIO that sends each datagram
// at once and hands it the datagrams the socket received, so nothing blocks
// the io thread. The handshake runs with the first write.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dataplane/relay_address.hpp"
#include "streammux/byte_stream.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

struct DTLSSettings {
  // Largest datagram of a handshake flight.
  std::size_t handshake_mtu{1200};
  // First retransmission of a handshake flight; doubles after each one.
  std::chrono::milliseconds first_retransmission{1000};
};

// The most plaintext one DTLS record holds: the connection reads into a
// buffer of this size, so a record is always read whole.
inline constexpr std::size_t kMaxDTLSRecord = 16384;

// A byte stream that keeps the records' borders: each write leaves as one
// record, and each read gives at most the rest of one record, so the
// packet reader above it (dtls_packets) can read on those borders.
class DTLSConnection : public streammux::ByteStream {
 public:
  // read_some and read_view: the relay's next record, or what a read before
  // left of it; read_view gives all of it (up to `max`) as a view into the
  // connection's record buffer. Fail with Errc::end_of_stream ("EOF") when
  // the relay closes. One reader at a time.
  //
  // write: the concatenation of `buffers` as one record (the first write
  // performs the handshake and fails with its error). Not to be called while
  // another write is running. write_batch: one record per unit.
  //
  // close: close_now(), awaitable.

  // Sends close_notify (once the handshake is done) and closes the socket.
  virtual void close_now() = 0;
};

// What retransmission time follows `current_us` (0: the first flight) for a
// handshake flight that went unanswered: the first retransmission at
// `first`, then twice the time before, at most a minute.
unsigned next_retransmission_us(std::chrono::milliseconds first, unsigned current_us);

// Arguments by value: g++ 12 mishandles temporaries bound to references
// across co_await. Resolves the relay once and prepares the connection; nothing is sent yet.
boost::asio::awaitable<support::Result<std::shared_ptr<DTLSConnection>>> DialDTLS(
    boost::asio::any_io_executor executor, RelayAddress relay, DTLSSettings settings);

}  // namespace quorvantis::dataplane
