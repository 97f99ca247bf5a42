#pragma once

// UDP reverse mode over QUIC datagrams.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "support/error.hpp"

namespace quorvantis::dataplane {

// Listens on `listenAddr` and carries datagrams to `dst` on the relay's side
// over QUIC datagrams to the server URL's host at `quicPort`. Runs until the
// transport fails and returns that error.
boost::asio::awaitable<support::Status> StartQUICDataPlaneUDP(
    std::string serverURL, std::string quicPort, std::string tunnelID, std::string dpAuthToken,
    std::string dst, std::string listenAddr);

}  // namespace quorvantis::dataplane
