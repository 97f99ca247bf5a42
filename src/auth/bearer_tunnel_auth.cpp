#include <fmt/format.h>

#include "auth/auth.hpp"
#include "config/file.hpp"
#include "net/http_client.hpp"
#include "support/strings.hpp"

namespace quorvantis::auth {

// The relay refused the creation with 401; the creation's error carries the
// answer's status as its code.
bool isUnauthorizedTunnelCreateError(const support::Error& err) {
  return err.has(net::http_status_code(401));
}

std::string configPathHint() {
  auto path = config::DefaultConfigPath();
  // A failed lookup and an empty path both end in the bare file name, so the advice never shows a
  // blank where the file belongs.
  if (!path || path->empty()) return "quorvantis.yml";
  return *path;
}

support::Error errBearerRejectedAsGuest(bool token_from_config_file) {
  if (token_from_config_file) {
    const std::string hint = configPathHint();
    return support::Error(fmt::format(
        "saved authtoken in {} was not accepted by the server (revoked, invalid, or expired); "
        "update with `quorvantis config add-authtoken <new-token>` (create a token in dashboard "
        "Settings first), or remove agent.authtoken from {} to run without credentials (guest "
        "mode), or use --login with password or --token with a valid token",
        hint, hint));
  }
  return support::Error(
      "bearer token was not accepted by the server (revoked, invalid, or expired); use "
      "`quorvantis config add-authtoken <new-token>` to save a new token (create a token in "
      "dashboard Settings first), or clear explicit --token / QUORVANTIS_TOKEN to run without "
      "credentials (guest mode), or use --login with password or --token with a valid token");
}

std::optional<support::Error> MapCreateTunnelAuthError(const support::Error* create_err,
                                                       std::string_view bearer_token,
                                                       bool token_from_config_file) {
  // Without a token, a 401 can't be blamed on one: the result is empty and runClientWorkflow
  // reports a general creation failure instead.
  if (create_err != nullptr && !support::TrimSpace(bearer_token).empty() &&
      isUnauthorizedTunnelCreateError(*create_err)) {
    return errBearerRejectedAsGuest(token_from_config_file);
  }
  return std::nullopt;
}

std::optional<support::Error> CheckBearerNotRejectedAsGuest(std::string_view bearer_token,
                                                            bool token_from_config_file,
                                                            bool is_guest, int64_t user_id) {
  // Either sign is enough, as in TunnelLooksLikeGuest: with a token sent, is_guest false and
  // user_id 0 still give the error, and runClientWorkflow then deletes the new tunnel.
  if (!support::TrimSpace(bearer_token).empty() && (is_guest || user_id == 0)) {
    return errBearerRejectedAsGuest(token_from_config_file);
  }
  return std::nullopt;
}

}  // namespace quorvantis::auth
