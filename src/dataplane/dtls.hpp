#pragma once

// UDP reverse mode over DTLS.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "support/error.hpp"

namespace quorvantis::dataplane {

// Listens on `listenAddr` and carries datagrams to `dst` on the relay's side
// as packets on one DTLS 1.2 connection to the server URL's host at
// `dtlsPort`. Runs until the transport fails and returns that error.
boost::asio::awaitable<support::Status> StartDTLSDataPlaneUDP(
    std::string serverURL, std::string dtlsPort, std::string tunnelID, std::string dpAuthToken,
    std::string dst, std::string listenAddr);

}  // namespace quorvantis::dataplane
