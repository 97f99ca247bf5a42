#pragma once

// Turning a socket whose upgrade has been answered into a WebSocketConn. The
// dial (websocket_dial.cpp) does the TCP, proxy, TLS and HTTP steps on a plain
// stream, then hands the stream over here.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>

#include "net/tls_socket.hpp"
#include "net/websocket_dial.hpp"

namespace quorvantis::net::detail {

using PlainStream = boost::asio::ip::tcp::socket;
using TLSStream = TLSSocket;

// `leftover`: bytes that arrived behind the upgrade answer (frames already).
WebSocketConnPtr make_websocket_conn(PlainStream stream, Duration close_timeout,
                                     std::span<const std::uint8_t> leftover);
WebSocketConnPtr make_websocket_conn(TLSStream stream, Duration close_timeout,
                                     std::span<const std::uint8_t> leftover);

}  // namespace quorvantis::net::detail
