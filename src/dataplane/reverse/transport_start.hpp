#pragma once

// What the datagram transports of the reverse mode (QUIC, DTLS) share: the
// connected socket each dials the relay on, and one start skeleton that
// opens the local listening socket, dials, runs the transport's relay loops
// and closes everything in order.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "dataplane/relay_address.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// A UDP socket of a transport's own, connected to the relay.
struct RelaySocket {
  boost::asio::ip::udp::socket socket;
  boost::asio::ip::udp::endpoint remote;
  boost::asio::ip::udp::endpoint local;
};

// Resolves the relay (its first address), then opens a socket on an
// ephemeral port connected to it: non-blocking, since packets leave from the
// io thread without waiting (what the socket cannot take now, the transport
// holds or loses), buffers widened to kRunSocketBuffer,
// and "port unreachable" ignored where the system reports it. Errors:
// "lookup <host>: <reason>", "lookup <host>: no address", "dial udp
// <address>: <reason>", the system code kept.
boost::asio::awaitable<support::Result<RelaySocket>> open_relay_socket(
    boost::asio::any_io_executor executor, RelayAddress relay);

// Where a reverse-mode run carries datagrams and who it is.
struct ReverseTarget {
  std::string serverURL;
  std::string port;  // the transport's port on the server URL's host
  std::string tunnelID;
  std::string dpAuthToken;
  std::string dst;          // the destination on the relay's side
  std::string listen_addr;  // the local listening address
};

// A dialled transport, ready to carry the listening socket's datagrams.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  // Relays between `listener` and the relay until either side fails and
  // returns why (never success). Closes nothing.
  virtual boost::asio::awaitable<support::Status> relay(boost::asio::ip::udp::socket& listener,
                                                        const ReverseTarget& target) = 0;

  // Ends the connection at once; a failure is the transport's to report.
  virtual void close() = 0;
};

using TransportDialer =
    std::function<boost::asio::awaitable<support::Result<std::unique_ptr<DatagramTransport>>>(
        boost::asio::any_io_executor executor, RelayAddress relay)>;

// The start of a datagram transport: resolves and binds the listening
// address, works out the relay's address for `target.port`, dials with
// `dial`, relays, then closes the connection and the listening socket.
// Cancelled meanwhile (the end of the run), it closes the connection too.
// Returns the first failure, unwrapped: resolve_udp_addr's, bind_udp's,
// relay_address's, the dialler's or the relay loops'.
boost::asio::awaitable<support::Status> start_datagram_transport(ReverseTarget target,
                                                                 TransportDialer dial);

}  // namespace quorvantis::dataplane
