#pragma once

// Texts and classes of the WebSocket layer's errors, shared by the
// connection's state machine, its socket shell and the dial.

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace quorvantis::net::detail {

// "websocket: close 1000 (normal): reason", with the RFC 6455 name of the
// code when it has one.
std::string close_text(int code, std::string_view reason);

// Reset, broken pipe, aborted, not connected, shut down.
bool is_connection_lost(const boost::system::error_code& ec);
// End of data from the peer (also a TLS stream cut without close_notify).
bool is_end_of_data(const boost::system::error_code& ec);

}  // namespace quorvantis::net::detail
