#pragma once

// UDP over the WebSocket data plane, the expose-local service: each stream
// the relay opens carries packets to a local UDP service. (The reverse mode
// over the WebSocket is reverse/websocket_start.)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "config/config.hpp"
#include "dataplane/serve_incoming.hpp"
#include "dataplane/settings.hpp"
#include "metrics/registry.hpp"
#include "streammux/byte_stream.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Serves the UDP streams the relay opens for an expose-local tunnel until
// the session manager can no longer give a session ("invalid websocket url"
// or "stopped"); a stream's failure ends that stream only.
boost::asio::awaitable<support::Status> StartDataPlaneServeIncomingUDP(
    std::string serverURL, std::string tunnelID, BackendStateReporter reporter,
    std::string dpAuthToken, config::RuntimeSettings settings);

// StartDataPlaneServeIncomingUDP with explicit timings.
boost::asio::awaitable<support::Status> ServeIncomingUDP(
    std::string serverURL, std::string tunnelID, BackendStateReporter reporter,
    std::string dpAuthToken, config::RuntimeSettings settings, DataPlaneTimings timings);

// Serves one UDP stream from preface to end through a connected socket of
// its own; always closes the stream. No setup reply is written. Errors: the
// preface reader's, "expected udp preface, got " and the quoted protocol,
// "stream preface missing or empty dst", "resolve udp dst: <cause>", the
// socket's, or the bridge's.
boost::asio::awaitable<support::Status> serveIncomingUDPStream(
    streammux::StreamPtr stream, BackendStateReporter reporter, DataPlaneTimings timings = {},
    metrics::UDPCounters* counters = nullptr);

// Relays packets between the stream (read through `reader`, written on
// `writer`) and the connected socket until both directions have ended. The
// stream-to-backend direction closes the socket when it ends, which ends the
// other. Returns the first non-benign error (a second one is logged).
// `counters`, when given, count the datagrams each way and the drops.
boost::asio::awaitable<support::Status> bridgeUDPStreamAndBackend(
    streammux::ByteStream& stream, boost::asio::ip::udp::socket& backend,
    metrics::UDPCounters* counters = nullptr);

}  // namespace quorvantis::dataplane
