/*
 * Turns one HTTP server URL into what the control WebSocket handshake needs, its address and its
 * credential headers; the functions share no state, and cookies are looked up under the URL as
 * passed in, not the rewritten one.
 */
#include "control/wsurl.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "control/tunnel.hpp"
#include "support/strings.hpp"
#include "support/url_query.hpp"

namespace quorvantis::control {

support::Result<std::string> buildControlWebSocketURL(std::string_view serverURL,
                                                      std::string_view tunnelID) {
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed) {
    return support::fail(
        fmt::format("parse {}: {}", support::Quote(serverURL), parsed.error().message()));
  }
  const std::string scheme = support::ToLower(parsed->scheme());
  // A reference may parse without being absolute: "localhost:8080" reads as scheme "localhost"
  // with no host, so it stops here.
  if (scheme.empty() || parsed->encoded_host_and_port().empty()) {
    return support::fail("invalid server url");
  }
  std::string ws_scheme;
  if (scheme == "http") {
    ws_scheme = "ws";
  } else if (scheme == "https") {
    ws_scheme = "wss";
  } else {
    return support::fail(fmt::format("unsupported server scheme: {}", scheme));
  }
  auto query = support::ParseQuery(parsed->encoded_query());
  query["watch"] = {std::string(tunnelID)};
  const std::string encoded = support::EncodeQuery(query);
  boost::urls::url url(*parsed);
  url.set_scheme(ws_scheme);
  url.set_encoded_path("/ws");
  url.set_encoded_query(encoded);
  return std::string(url.buffer());
}

net::HttpHeaders wsDialHeaders(const net::HttpClient* client, std::string_view serverURL,
                               std::string_view bearer_token) {
  net::HttpHeaders headers;
  const std::string bearer = support::TrimSpace(bearer_token);
  // A token of only whitespace trims to empty and sends no Authorization header; cookies are added
  // either way.
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  if (client != nullptr && client->jar) {
    for (const auto& cookie : client->jar->CookiesFor(serverURL)) {
      if (!cookie.name.empty()) headers.emplace_back("Cookie", cookie.name + "=" + cookie.value);
    }
  }
  return headers;
}

}  // namespace quorvantis::control
