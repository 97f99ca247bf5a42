#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::net {

// An HTTP proxy to tunnel through with CONNECT.
struct ProxyEndpoint {
  std::string host;           // without brackets
  std::string port;           // "80" when the proxy URL names none
  std::string authorization;  // "Basic ..." from the proxy URL's user info, or empty
};

// The proxy that the environment names for a connection to host:port with
// `scheme` ("ws" or "http": http_proxy / HTTP_PROXY; "wss" or "https":
// https_proxy / HTTPS_PROXY), unless no_proxy / NO_PROXY exempts the host.
// Nothing when no proxy applies; an error when the proxy URL is unusable.
support::Result<std::optional<ProxyEndpoint>> ProxyFromEnvironment(std::string_view scheme,
                                                                   std::string_view host,
                                                                   std::string_view port);

// Parses a proxy URL ("http://user:pw@host:port" or "host:port").
support::Result<ProxyEndpoint> ParseProxyURL(std::string_view text);

// Whether a no_proxy list exempts host:port. Entries are separated by commas:
// "*" (everything), a domain ("example.com" or ".example.com": the domain and
// its subdomains), an IP address or CIDR block, each optionally with ":port".
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// Asks the proxy connected on `socket` for a tunnel to `target` ("host:port")
// and reads its answer; a status other than 2xx fails.
boost::asio::awaitable<support::Status> ProxyConnect(boost::asio::ip::tcp::socket& socket,
                                                     const ProxyEndpoint& proxy,
                                                     std::string target);

}  // namespace quorvantis::net
