#pragma once

// Creating, deleting and describing tunnels through the relay's HTTP API.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "control/output.hpp"
#include "control/settings.hpp"
#include "net/http_client.hpp"
#include "protocol/v1/types.hpp"
#include "support/error.hpp"

namespace quorvantis::control {

// POST {serverURL}/api/tunnels. Only 201 is success; any other status gives
// "server returned status <code>", followed by ": <body>" when the answer
// has one.
boost::asio::awaitable<support::Result<v1::Tunnel>> CreateTunnelWithClient(
    std::string serverURL, std::string target_addr, std::string protocol, std::string user_id,
    std::optional<net::HttpClient> client, std::string bearer_token, std::string csrf_token,
    Settings settings = {});

// DELETE {serverURL}/api/tunnels?id=...; best effort, reported in the log.
boost::asio::awaitable<void> DeleteTunnelWithClient(std::string serverURL, std::string tunnelID,
                                                    std::optional<net::HttpClient> client,
                                                    std::string bearer_token,
                                                    std::string csrf_token, Settings settings = {});

void PrintTunnelInfoWithOutput(Output* out, std::string_view serverURL, const v1::Tunnel& tunnel);

// A tcp/udp public URL on a wildcard or loopback host, shown with the relay's
// host name instead.
std::string rewriteIngressPublicURL(std::string_view serverURL, std::string_view public_url);

void WarnGuestTunnelWithLogin(std::string_view login, std::string_view password,
                              const v1::Tunnel& tunnel);

// At most 200 code points, then "...".
std::string truncateErrorBody(std::string_view text);

}  // namespace quorvantis::control
