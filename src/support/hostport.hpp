#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-host]:port" or "[v6-host%zone]:port" at the last
// colon. The port is not checked. Errors read "address %s: <reason>" with
// reasons "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" and
// "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorvantis::support
