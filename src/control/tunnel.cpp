#include "control/tunnel.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "support/hostport.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/strings.hpp"
#include "support/url_query.hpp"

namespace quorvantis::control {

namespace asio = boost::asio;

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte yields U+FFFD and
// width 1.
std::pair<char32_t, std::size_t> NextRune(std::string_view s, std::size_t i) {
  // Has no bounds check of its own: `i` must be below s.size(), and later bytes are read only
  // after `cont` has accepted them.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Tests the bound before the byte, so a sequence cut off by the end of the text counts as
  // invalid.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9, width 2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  // The narrower second byte shuts out overlong forms after E0 and the surrogates D800 to DFFF
  // after ED. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, width 3.
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) &&
      cont(2)) {
    return {((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  }
  // Here the second byte is narrowed after F0 against overlong forms and after F4 against values
  // above 10FFFF.
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF) &&
      cont(2) && cont(3)) {
    return {((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu),
            4};
  }
  // Width 1 lets the caller resume at the very next byte. It also marks the error: a genuine
  // U+FFFD in the text comes back with width 3.
  return {0xFFFD, 1};
}

// A blank value adds no header at all, and surrounding blanks are removed from the ones that are
// sent.
std::string AddAuthHeaders(net::HttpHeaders& headers, std::string_view bearer,
                           std::string_view csrf) {
  const std::string b = support::TrimSpace(bearer);
  if (!b.empty()) headers.emplace_back("Authorization", "Bearer " + b);
  const std::string c = support::TrimSpace(csrf);
  if (!c.empty()) headers.emplace_back("X-CSRF-Token", c);
  return {};
}

// The length test protects front() and back(), which need a non-empty string. "[::1]" becomes
// "::1"; a plain name is unchanged.
std::string HostWithoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Walks the text to its end, even past the limit, to learn whether anything was cut: 200 code
// points come back unchanged, 201 give the first 200 and "...". Each invalid byte counts as one
// code point and is replaced in cut text only; short text is returned byte for byte.
std::string truncateErrorBody(std::string_view text) {
  constexpr std::size_t kMaxRunes = 200;
  std::size_t runes = 0;
  std::size_t i = 0;
  std::string cut;
  while (i < text.size()) {
    auto [rune, width] = NextRune(text, i);
    if (runes < kMaxRunes) {
      if (rune == 0xFFFD && width == 1) {
        cut += "\xEF\xBF\xBD";
      } else {
        cut.append(text.substr(i, width));
      }
    }
    ++runes;
    i += width;
  }
  if (runes <= kMaxRunes) return std::string(text);
  return cut + "...";
}

std::string rewriteIngressPublicURL(std::string_view serverURL, std::string_view public_url) {
  const std::string unchanged(public_url);
  if (support::TrimSpace(serverURL).empty()) return unchanged;
  auto pub = boost::urls::parse_uri_reference(public_url);
  // parse_uri_reference also accepts relative references, which have no host to replace.
  if (!pub || !pub->has_authority() || pub->encoded_host_and_port().empty()) return unchanged;
  const std::string scheme = support::ToLower(pub->scheme());
  if (scheme != "tcp" && scheme != "udp") return unchanged;
  auto hp = support::SplitHostPort(pub->encoded_host_and_port());
  if (!hp) return unchanged;
  const std::string host = support::ToLower(hp->host);
  if (host != "::" && host != "::1" && host != "0.0.0.0" && host != "127.0.0.1") return unchanged;
  auto server = boost::urls::parse_uri_reference(serverURL);
  if (!server) return unchanged;
  const std::string server_host = HostWithoutBrackets(std::string(server->encoded_host()));
  // A server URL such as a bare path parses as well but names no host to show.
  if (server_host.empty()) return unchanged;
  // A colon in the host means IPv6, which needs brackets to keep it apart from the port: "::1" and
  // 7000 give "[::1]:7000".
  const std::string shown =
      server_host.find(':') != std::string::npos ? "[" + server_host + "]" : server_host;
  return scheme + "://" + shown + ":" + hp->port;
}

// A null `out` selects the process-wide StdOut(), which is what PrintTunnelInfo relies on. The
// public URL is escaped after the rewrite, so that the rewrite parses it as the relay sent it.
void PrintTunnelInfoWithOutput(Output* out, std::string_view serverURL, const v1::Tunnel& tunnel) {
  Output& o = out != nullptr ? *out : StdOut();
  o.Printf("✅ Tunnel created successfully!\n");
  o.Printf("🔗 Public URL: {}\n",
           support::EscapeControl(rewriteIngressPublicURL(serverURL, tunnel.PublicURL)));
  o.Printf("🆔 Tunnel ID: {}\n", support::EscapeControl(tunnel.ID));
  o.Printf("📊 Status: {}\n", support::EscapeControl(tunnel.Status));
  if (tunnel.IsGuest) {
    // clang-format off
    o.Printf("ℹ️ Гостевой туннель: срок жизни до {}, лимит трафика 1 GB.\n",
             v1::FormatLocalDateTime(tunnel.ExpiresAt));
    // clang-format on
  }
}

// Speaks up only when both login and password are non-blank and the tunnel is a guest one all the
// same. It writes to standard error, apart from the tunnel details on standard output.
void WarnGuestTunnelWithLogin(std::string_view login, std::string_view password,
                              const v1::Tunnel& tunnel) {
  if (!support::TrimSpace(login).empty() && !support::TrimSpace(password).empty() &&
      tunnel.IsGuest) {
    support::write_stderr(
        "⚠️  Tunnel created as guest; login credentials were not applied. Check quorvantis.yml "
        "authtoken or server auth.\n");
  }
}

// A tunnel is returned only after three checks: status 201, a body that decodes, and a non-blank
// id. The other outcomes come back as the error of the Result.
asio::awaitable<support::Result<v1::Tunnel>> CreateTunnelWithClient(
    std::string serverURL, std::string target_addr, std::string protocol, std::string user_id,
    std::optional<net::HttpClient> client, std::string bearer_token, std::string csrf_token,
    Settings settings) {
  v1::TunnelCreateRequest body;
  body.TargetAddr = target_addr;
  body.Protocol = protocol;
  body.UserID = user_id;
  // Applies to an https target on this machine, where self-signed certificates are common. Other
  // targets keep the defaults of the request body.
  if (support::EqualFold(protocol, "https")) {
    auto hp = support::SplitHostPort(target_addr);
    if (hp && (hp->host == "localhost" || hp->host == "127.0.0.1")) {
      body.TLSInsecureSkipVerify = true;
      body.TLSServerName = "localhost";
    }
  }
  auto encoded = v1::Encode(body);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));

  net::HttpRequest request{.method = "POST",
                           .url = serverURL + "/api/tunnels",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = std::move(*encoded)};
  AddAuthHeaders(request.headers, bearer_token, csrf_token);
  // A given client brings its own cookie jar and time-out. Without one there is no jar, and
  // authentication rests on the headers alone.
  net::HttpClient http =
      client ? *client : net::HttpClient{.jar = nullptr, .timeout = settings.create_client_timeout};
  auto response = co_await net::Do(std::move(http), std::move(request), settings.create_deadline);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Trimming comes first so that blanks do not use up the 200 code points, and escaping last so
  // that the limit counts the relay's text and not the longer escapes. A blank body leads to the
  // short message without a colon.
  if (response->status != 201) {
    // The body is the relay's text and ends up on the terminal.
    const std::string text =
        support::EscapeControl(truncateErrorBody(support::TrimSpace(response->body)));
    // Carries the status beside the message, so a caller can tell 401 from 500 without parsing
    // text.
    const std::error_code status = net::http_status_code(response->status);
    if (!text.empty()) {
      co_return support::fail(fmt::format("server returned status {}: {}", response->status, text),
                              status);
    }
    co_return support::fail(fmt::format("server returned status {}", response->status), status);
  }
  auto tunnel = v1::Decode<v1::Tunnel>(response->body);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  // Everything after creation (data-plane URL, polls, cleanup) is keyed by
  // the id: a tunnel without one cannot be used.
  if (support::TrimSpace(tunnel->ID).empty()) {
    co_return support::fail("server created a tunnel without an id (status 201, no \"id\")");
  }
  // The move is spelled out because *tunnel is a part of the Result, not a local variable that
  // would be moved by itself.
  co_return std::move(*tunnel);
}

asio::awaitable<void> DeleteTunnelWithClient(std::string serverURL, std::string tunnelID,
                                             std::optional<net::HttpClient> client,
                                             std::string bearer_token, std::string csrf_token,
                                             Settings settings) {
  if (tunnelID.empty()) co_return;
  net::HttpClient http =
      client ? *client : net::HttpClient{.jar = nullptr, .timeout = settings.delete_client_timeout};
  const std::string id = support::EscapeControl(tunnelID);
  support::logf({.tunnel_id = id}, "[WARN] attempting cleanup of tunnel {}", id);
  net::HttpRequest request{.method = "DELETE",
                           .url = serverURL + "/api/tunnels?id=" + support::QueryEscape(tunnelID)};
  AddAuthHeaders(request.headers, bearer_token, csrf_token);
  auto response = co_await net::Do(std::move(http), std::move(request), settings.delete_deadline);
  if (!response) {
    const std::string error = response.error().message();
    support::logf({.tunnel_id = id, .error = error}, "[ERROR] cleanup failed tunnelID={}: {}", id,
                  error);
  } else if (response->status >= 200 && response->status <= 299) {
    support::logf({.tunnel_id = id}, "[INFO] cleanup succeeded tunnelID={}", id);
  } else {
    support::logf({.tunnel_id = id}, "[ERROR] cleanup failed tunnelID={} status={}", id,
                  response->status);
  }
}

}  // namespace quorvantis::control
