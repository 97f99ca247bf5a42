#include "control/wsurl.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <optional>
#include <vector>

#include "control/tunnel.hpp"
#include "support/strings.hpp"

namespace quorvantis::control {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value; nothing for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query as a map of keys to values in order; pairs that do not decode
// (or hold a semicolon) are left out.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace

support::Result<std::string> buildControlWebSocketURL(std::string_view serverURL,
                                                      std::string_view tunnelID) {
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed) {
    return support::fail(
        fmt::format("parse {}: {}", support::Quote(serverURL), parsed.error().message()));
  }
  const std::string scheme = support::ToLower(parsed->scheme());
  if (scheme.empty() || parsed->encoded_host_and_port().empty()) {
    return support::fail("invalid server url");
  }
  std::string wsScheme;
  if (scheme == "http") {
    wsScheme = "ws";
  } else if (scheme == "https") {
    wsScheme = "wss";
  } else {
    return support::fail(fmt::format("unsupported server scheme: {}", scheme));
  }
  auto query = ParseQuery(parsed->encoded_query());
  query["watch"] = {std::string(tunnelID)};
  std::string encoded;
  for (const auto& [key, list] : query) {
    for (const auto& value : list) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  boost::urls::url url(*parsed);
  url.set_scheme(wsScheme);
  url.set_encoded_path("/ws");
  url.set_encoded_query(encoded);
  return std::string(url.buffer());
}

net::HttpHeaders wsDialHeaders(const net::HttpClient* client, std::string_view serverURL,
                               std::string_view bearerToken) {
  net::HttpHeaders headers;
  const std::string bearer = support::TrimSpace(bearerToken);
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  if (client != nullptr && client->jar) {
    for (const auto& cookie : client->jar->CookiesFor(serverURL)) {
      if (!cookie.name.empty()) headers.emplace_back("Cookie", cookie.name + "=" + cookie.value);
    }
  }
  return headers;
}

}  // namespace quorvantis::control
