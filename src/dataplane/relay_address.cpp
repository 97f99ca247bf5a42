/*
 * Builds the dial address from the host of the server URL and a separately given port.
 */
#include "dataplane/relay_address.hpp"

#include <boost/url/parse.hpp>

#include "support/hostport.hpp"

namespace quorvantis::dataplane {

support::Result<RelayAddress> relay_address(const std::string& serverURL, const std::string& port) {
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed) {
    return support::fail("parse \"" + serverURL + "\": " + parsed.error().message());
  }
  std::string host = parsed->encoded_host().decode();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Text such as "example.com" parses as a relative path and has no host.
  if (host.empty()) return support::fail("parse \"" + serverURL + "\": missing host in server URL");
  RelayAddress out;
  out.address = support::JoinHostPort(host, port);
  out.host = std::move(host);
  out.port = port;
  return out;
}

}  // namespace quorvantis::dataplane
