#pragma once

#include <boost/asio/ip/udp.hpp>

namespace quorvantis::support::platform {

// A datagram sent from a UDP socket that meets "port unreachable" makes
// Windows fail the socket's next receive with "connection reset", even when
// the socket is not connected; Linux reports it only on connected sockets.
// Listening and transport sockets must outlive one gone peer, so they turn
// that report off. Nothing to do elsewhere.
void IgnoreUDPPortUnreachable(boost::asio::ip::udp::socket& socket);

}  // namespace quorvantis::support::platform
