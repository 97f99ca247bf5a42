#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "support/error.hpp"

namespace quorvantis::control {

// ws(s)://<server host>/ws?<server query + watch=<tunnelID>>, keys sorted and
// form-encoded.
support::Result<std::string> buildControlWebSocketURL(std::string_view serverURL,
                                                      std::string_view tunnelID);

// Handshake headers of the control WebSocket: "Authorization" for a bearer
// token, one "Cookie" line per cookie of the client's jar for the server URL.
net::HttpHeaders wsDialHeaders(const net::HttpClient* client, std::string_view serverURL,
                               std::string_view bearer_token);

}  // namespace quorvantis::control
