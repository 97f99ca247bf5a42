#pragma once

// UDP socket helpers of the data plane, shared by the expose-local service
// and the reverse mode: addresses resolved through the strict reader, socket
// buffers sized for bursts, and the errors of socket operations.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::dataplane {

// Resolves "host:port" (an empty host means every local address, as in
// ":5353") to a UDP endpoint. The text goes through the strict address
// reader (decimal port, no control characters). Errors are that reader's or
// the resolver's ("lookup <host>: <reason>").
boost::asio::awaitable<support::Result<boost::asio::ip::udp::endpoint>> resolve_udp_addr(
    std::string address);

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

// "host:port" of an endpoint, IPv6 addresses in brackets.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// The error of a UDP socket operation: "<op> udp <endpoint>: <reason>", with
// the system code kept; a socket closed under the operation reads "use of
// closed network connection".
support::Error udp_error(std::string_view op, const boost::asio::ip::udp::endpoint& endpoint,
                         const boost::system::error_code& ec);

}  // namespace quorvantis::dataplane
