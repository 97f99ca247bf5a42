#pragma once

// UDP reverse mode over QUIC datagrams.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "support/error.hpp"

namespace quorvantis::dataplane {

// Listens on `listen_addr` and carries datagrams to `dst` on the relay's side
// over QUIC datagrams to the server URL's host at `quic_port`. Runs until the
// transport fails and returns that error.
boost::asio::awaitable<support::Status> StartQUICDataPlaneUDP(
    std::string serverURL, std::string quic_port, std::string tunnelID, std::string dpAuthToken,
    std::string dst, std::string listen_addr);

}  // namespace quorvantis::dataplane
