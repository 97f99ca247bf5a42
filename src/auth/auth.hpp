#pragma once

// How the client presents itself to the relay's API (bearer token, login with
// cookies and CSRF token, or guest), the local checks of a saved token, the
// advice given when the relay refuses a token, and the data-plane auth token.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "protocol/v1/types.hpp"
#include "support/error.hpp"

namespace quorvantis::auth {

// Prefix of the opaque agent tokens that the relay issues.
inline constexpr std::string_view kAgentTokenPrefix = "qv_";

struct Settings {
  net::HttpDuration login_client_timeout{std::chrono::seconds(10)};
  net::HttpDuration login_deadline{std::chrono::seconds(10)};
  net::HttpDuration csrf_deadline{std::chrono::seconds(10)};
};

// The result of the choice, passed to every later API call. `client` is set
// only after a login and carries the cookie jar; without it each call uses a
// fresh client of its own.
struct Credentials {
  std::optional<net::HttpClient> client;
  std::string bearer_token;  // trimmed; empty when not used
  std::string csrf_token;    // empty when there is none
};

boost::asio::awaitable<support::Result<Credentials>> SetupAuthentication(
    const config::Config& config, Settings settings = {});

// The login client: a cookie jar that starts empty and a 10-second limit.
net::HttpClient NewLoginClient(const Settings& settings = {});

boost::asio::awaitable<support::Status> loginLocal(const net::HttpClient& client,
                                                   std::string serverURL, std::string login,
                                                   std::string password,
                                                   const Settings& settings = {});
boost::asio::awaitable<support::Status> bootstrapCSRFCookie(const net::HttpClient& client,
                                                            std::string serverURL,
                                                            const Settings& settings = {});
std::string csrfTokenFromJar(const net::HttpClient* client, std::string_view serverURL);

// Seconds since the Unix epoch, as the expiry test reads the clock.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixNow();

bool isBearerTokenExpiredOrMalformed(std::string_view token, const UnixClock& now = SystemUnixNow);
support::Status validateConfigAuthtoken(std::string_view token, bool token_from_config_file,
                                        const UnixClock& now = SystemUnixNow);

bool isUnauthorizedTunnelCreateError(const support::Error& err);
// The path of the agent configuration file, or "quorvantis.yml".
std::string configPathHint();
support::Error errBearerRejectedAsGuest(bool token_from_config_file);

// A replacement error when a creation failure means that the bearer token
// was refused; nothing otherwise.
std::optional<support::Error> MapCreateTunnelAuthError(const support::Error* create_err,
                                                       std::string_view bearer_token,
                                                       bool token_from_config_file);
std::optional<support::Error> CheckBearerNotRejectedAsGuest(std::string_view bearer_token,
                                                            bool token_from_config_file,
                                                            bool is_guest, int64_t user_id);

// The token every data-plane connection presents: the precomputed token as
// given, else HMAC-SHA256 of the tunnel id keyed with the secret (or, with
// encryption on, the PSK), else empty.
std::string ComputeDataPlaneAuthWithPSK(std::string_view tunnelID, std::string_view dpAuthToken,
                                        std::string_view dp_auth_secret, std::string_view psk,
                                        bool encrypt);
// Lower-case hex of HMAC-SHA256(key, message).
std::string computeHMAC(std::string_view key, std::string_view message);

}  // namespace quorvantis::auth
