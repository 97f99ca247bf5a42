#pragma once

// The local side of the UDP reverse mode, shared by its transports: a
// listening socket that any local sender reaches, the last sender as the
// address for replies, and the two relay loops between the socket and the
// transport's packets.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dataplane/relay_address.hpp"
#include "metrics/registry.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Resolves "host:port" (an empty host means every local address, as in
// ":5353") to a UDP endpoint. The text goes through the strict address
// reader (decimal port, no control characters). Errors are that reader's or
// the resolver's ("lookup <host>: <reason>").
boost::asio::awaitable<support::Result<boost::asio::ip::udp::endpoint>> resolve_udp_addr(
    std::string address);

// Opens a UDP socket bound to `endpoint`, not connected. Errors read
// "listen udp <endpoint>: bind: <reason>" and keep the system code.
support::Result<boost::asio::ip::udp::socket> bind_udp(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& endpoint);

// Socket buffers of the client's UDP sockets, sized for bursts. The system
// default (about 200 KiB on Linux, 64 KiB on Windows) holds a few
// milliseconds of a busy flow: a short stall of the process (receiving) or
// of the system's packet processing (sending without waiting, as QUIC and
// DTLS do) makes the kernel drop datagrams that the tunnel would have
// carried. Larger buffers would hold seconds of backlog, which is worse
// for UDP than a drop: a backlog waits in the bounded queue of pump_udp
// instead. The system caps the request.
inline constexpr int kRunSocketBuffer = 1 << 20;     // one per run: listen, QUIC, DTLS
inline constexpr int kFlowSocketBuffer = 256 << 10;  // one per expose-local flow

// Asks for receive and send buffers of `bytes`; a refusal leaves the default.
void widen_socket_buffers(boost::asio::ip::udp::socket& socket, int bytes);

// resolve_udp_addr then bind_udp, the errors wrapped as "resolve udp listen: %w"
// and "listen udp: %w".
boost::asio::awaitable<support::Result<boost::asio::ip::udp::socket>> listen_udp_local(
    std::string listen_address);

// What the datagram transports (QUIC, DTLS) need before they dial: the
// local listening socket, then the relay's address for the transport's port.
// Errors are resolve_udp_addr's, bind_udp's and relay_address's, unwrapped.
struct ReverseUDPEnds {
  boost::asio::ip::udp::socket listener;
  RelayAddress relay;
};
boost::asio::awaitable<support::Result<ReverseUDPEnds>> open_reverse_udp_ends(
    std::string listen_address, std::string serverURL, std::string port);

// The local sender whose datagram was carried last: replies go there. Only
// the io thread touches it, so it needs no lock; an endpoint is a value, so a
// reply uses the copy it took even if the slot changes meanwhile.
struct LastPeer {
  std::optional<boost::asio::ip::udp::endpoint> endpoint;
};

// Where a datagram from a local sender goes (one packet on the transport).
using PacketSink =
    std::function<boost::asio::awaitable<support::Status>(std::span<const std::uint8_t> datagram)>;
// Where the next packet for the local senders comes from; fills `payload`.
using PacketSource =
    std::function<boost::asio::awaitable<support::Status>(std::vector<std::uint8_t>& payload)>;

// Receives datagrams, skips empty ones, records each sender as the last
// peer and hands the datagrams to `sink` through a bounded queue
// (pump_udp): while the sink waits, what does not fit the queue's limits is
// dropped. Returns the first receive or sink error. `counters`, when
// given, count what went out and what was dropped.
boost::asio::awaitable<support::Status> run_local_to_transport(
    boost::asio::ip::udp::socket& socket, LastPeer& last, PacketSink sink,
    metrics::UDPCounters* counters = nullptr);

// Takes packets from `source` and sends each to the last peer; packets that
// arrive before any local sender are dropped. Returns the first source or
// send error.
boost::asio::awaitable<support::Status> run_transport_to_local(
    boost::asio::ip::udp::socket& socket, LastPeer& last, PacketSource source,
    metrics::UDPCounters* counters = nullptr);

// Runs both loops on `socket` and returns the first result; the other loop
// is cancelled (sinks and sources must end on cancellation, as Asio and
// multiplexer operations do) before this returns.
boost::asio::awaitable<support::Status> relay_local_udp(boost::asio::ip::udp::socket& socket,
                                                        PacketSink sink, PacketSource source,
                                                        metrics::UDPCounters* counters = nullptr);

// The error of a UDP socket operation: "<op> udp <endpoint>: <reason>", with
// the system code kept; a socket closed under the operation reads "use of
// closed network connection".
support::Error udp_error(std::string_view op, const boost::asio::ip::udp::endpoint& endpoint,
                         const boost::system::error_code& ec);

}  // namespace quorvantis::dataplane
