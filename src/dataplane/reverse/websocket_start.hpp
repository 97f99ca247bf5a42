#pragma once

// UDP reverse mode over the WebSocket data plane: a local listening socket
// carried over one stream of a session of its own.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/config.hpp"
#include "dataplane/settings.hpp"
#include "streammux/byte_stream.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Writes the reverse mode's stream preface, {"dst":..,"proto":"udp",
// "tunnel_id":..} and a line feed, in one write. Errors: "marshal preface: <cause>",
// "write preface: <cause>".
boost::asio::awaitable<support::Status> sendUDPPreface(streammux::ByteStream& writer,
                                                       const std::string& dst,
                                                       const std::string& tunnelID);

// Listens on `listen_addr` and carries every local datagram to `dst` on the
// relay's side over one stream of a new data-plane session, encrypted when
// `encrypt` is set; the relay's packets go to the local sender heard last.
// Runs until something fails and returns that error: the session's, "open
// stream: <cause>", the preface's, "resolve udp listen: <cause>", "listen
// udp: <cause>", or
// the first error of either direction (the relay ending the stream
// included).
boost::asio::awaitable<support::Status> StartDataPlaneUDP(
    std::string serverURL, std::string tunnelID, std::string dst, std::string listen_addr,
    config::RuntimeSettings settings, bool encrypt, std::string psk, std::string dpAuthToken);

// StartDataPlaneUDP with explicit timings.
boost::asio::awaitable<support::Status> RunDataPlaneUDP(std::string serverURL, std::string tunnelID,
                                                        std::string dst, std::string listen_addr,
                                                        config::RuntimeSettings settings,
                                                        bool encrypt, std::string psk,
                                                        std::string dpAuthToken,
                                                        DataPlaneTimings timings);

}  // namespace quorvantis::dataplane
