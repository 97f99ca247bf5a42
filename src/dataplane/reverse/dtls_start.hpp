#pragma once

// UDP reverse mode over DTLS.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "support/error.hpp"

namespace quorvantis::dataplane {

// Listens on `listen_addr` and carries datagrams to `dst` on the relay's side
// as packets on one DTLS 1.2 connection to the server URL's host at
// `dtls_port`. Runs until the transport fails and returns that error.
boost::asio::awaitable<support::Status> StartDTLSDataPlaneUDP(
    std::string serverURL, std::string dtls_port, std::string tunnelID, std::string dpAuthToken,
    std::string dst, std::string listen_addr);

}  // namespace quorvantis::dataplane
