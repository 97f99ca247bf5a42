#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-host]:port" or "[v6-host%zone]:port" at the last
// colon. The port is not checked. Errors read "address <input>: <reason>" with
// reasons "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" and
// "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// An address read strictly: what every address that comes from outside the
// program (a stream's destination, a target, a UDP destination or listening
// address) goes through before it is resolved, bound or connected.
struct Address {
  std::string host;    // without square brackets; may be empty (":53")
  std::uint16_t port;  // 0 to 65535; callers that need a real port refuse 0
  std::string port_text() const { return std::to_string(port); }
};

// Reads "host:port" or "[v6-host]:port" (split as SplitHostPort does) and
// insists on:
//   - a port of decimal digits only (no sign, blank or name) from 0 to 65535;
//   - no control character (bytes 0x00-0x1f, 0x7f) and no blank anywhere.
// Errors read "address <text>: <reason>", with the text escaped as
// EscapeControl does, so the message itself is safe to print.
Result<Address> ParseHostPort(std::string_view text);

// "host:port", with the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorvantis::support
