#pragma once

#include <string>

#include "support/error.hpp"

namespace quorvantis::dataplane {

// Where the QUIC and DTLS transports dial: the server URL's host name
// (scheme, port and path ignored) joined with the transport's port.
struct RelayAddress {
  std::string host;     // without brackets; the TLS server name when it is a name
  std::string port;     // decimal text
  std::string address;  // "host:port", "[v6]:port"
};

// Fails with the URL parser's error, or "missing host in server URL".
support::Result<RelayAddress> relay_address(const std::string& serverURL, const std::string& port);

}  // namespace quorvantis::dataplane
