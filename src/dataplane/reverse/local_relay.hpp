#pragma once

// The local side of the UDP reverse mode, shared by its transports: a
// listening socket that any local sender reaches, the last sender as the
// address for replies, and the two relay loops between the socket and the
// transport's packets (the WebSocket's and DTLS's; QUIC keeps a sender per
// flow, quic_relay_loops).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metrics/registry.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Opens a UDP socket bound to `endpoint`, not connected, its buffers widened
// (kRunSocketBuffer). Errors read "listen udp <endpoint>: bind: <reason>"
// and keep the system code.
support::Result<boost::asio::ip::udp::socket> bind_udp(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& endpoint);

// resolve_udp_addr then bind_udp, their errors wrapped as
// "resolve udp listen: <cause>" and "listen udp: <cause>".
boost::asio::awaitable<support::Result<boost::asio::ip::udp::socket>> listen_udp_local(
    std::string listen_address);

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

}  // namespace quorvantis::dataplane
