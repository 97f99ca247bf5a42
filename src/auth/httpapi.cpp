/*
 * Decides how a run identifies itself to the relay: a token given by flag comes first, then a
 * login with password, then a token from another source, and last no credentials at all. The login
 * path depends on its order: loginLocal posts the name and password, bootstrapCSRFCookie makes a
 * second request with the same client, and csrfTokenFromJar then reads the token out of that
 * client's cookie jar.
 */
#include <fmt/format.h>

#include <boost/json.hpp>

#include "auth/auth.hpp"
#include "support/logger.hpp"
#include "support/strings.hpp"

namespace quorvantis::auth {

namespace asio = boost::asio;

net::HttpClient NewLoginClient(const Settings& settings) {
  // The jar is a shared object, so copies of this client see the same cookies.
  return net::HttpClient{.jar = std::make_shared<net::CookieJar>(),
                         .timeout = settings.login_client_timeout};
}

asio::awaitable<support::Status> loginLocal(const net::HttpClient& client, std::string serverURL,
                                            std::string login, std::string password,
                                            const Settings& settings) {
  boost::json::object body;
  body["login"] = login;
  body["password"] = password;
  net::HttpRequest request{.method = "POST",
                           .url = serverURL + "/auth/login-local",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = boost::json::serialize(body)};
  auto response = co_await net::Do(client, std::move(request), settings.login_deadline);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Only 200 counts as a login; even another success status such as 204 is reported as a failure.
  if (response->status != 200) {
    co_return support::fail(fmt::format("login failed: HTTP {}", response->status));
  }
  co_return support::Status{};
}

asio::awaitable<support::Status> bootstrapCSRFCookie(const net::HttpClient& client,
                                                     std::string serverURL,
                                                     const Settings& settings) {
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.pop_back();
  net::HttpRequest request{.method = "GET", .url = serverURL + "/auth/me"};
  auto response = co_await net::Do(client, std::move(request), settings.csrf_deadline);
  if (!response)
    co_return std::unexpected(support::wrap("csrf bootstrap", std::move(response.error())));
  // Statuses below 500 pass, even 401 or 404: the request is made for the cookie it may bring, and
  // a missing cookie shows up later as an empty token.
  if (response->status >= 500) {
    co_return support::fail(
        fmt::format("csrf bootstrap: server returned HTTP {}", response->status));
  }
  co_return support::Status{};
}

std::string csrfTokenFromJar(const net::HttpClient* client, std::string_view serverURL) {
  if (client == nullptr || !client->jar) return "";
  // A csrf_token cookie with an empty value is skipped, so a later one that has a value can still
  // be found.
  for (const auto& cookie : client->jar->CookiesFor(serverURL)) {
    if (cookie.name == "csrf_token" && !cookie.value.empty()) return cookie.value;
  }
  return "";
}

asio::awaitable<support::Result<Credentials>> SetupAuthentication(const config::Config& config,
                                                                  Settings settings) {
  const bool token_blank = support::TrimSpace(config.Token).empty();
  // A token given by flag skips validateConfigAuthtoken and wins even when a login and password
  // are set.
  if (config.TokenFlagProvided && !token_blank) {
    co_return Credentials{
        .client = std::nullopt, .bearer_token = support::TrimSpace(config.Token), .csrf_token = ""};
  }
  // Both must be non-blank: a login without a password falls through to the token below, or to
  // guest mode.
  if (!support::TrimSpace(config.Login).empty() && !support::TrimSpace(config.Password).empty()) {
    net::HttpClient client = NewLoginClient(settings);
    auto login =
        co_await loginLocal(client, config.ServerURL, config.Login, config.Password, settings);
    if (!login) co_return std::unexpected(support::wrap("login failed", std::move(login.error())));
    auto csrf = co_await bootstrapCSRFCookie(client, config.ServerURL, settings);
    if (!csrf) co_return std::unexpected(std::move(csrf.error()));
    std::string token = csrfTokenFromJar(&client, config.ServerURL);
    // Not an error: the run goes on with an empty CSRF token.
    if (token.empty()) {
      support::logf(
          "[WARN] csrf bootstrap: csrf_token cookie not set (server may have CSRF disabled)");
    }
    // The client is handed on because its jar holds the cookies of the login. The empty bearer
    // token keeps the rejected-token checks from firing for this run.
    co_return Credentials{.client = std::move(client), .bearer_token = "", .csrf_token = token};
  }
  if (token_blank) co_return Credentials{};
  // Only a token from the configuration file can be refused here; one from another source goes on
  // to the relay unchecked.
  if (auto s = validateConfigAuthtoken(config.Token, config.TokenFromConfigFile); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  co_return Credentials{
      .client = std::nullopt, .bearer_token = support::TrimSpace(config.Token), .csrf_token = ""};
}

}  // namespace quorvantis::auth
