/*
 * Turns a URL into the HTTP request that asks a server to switch to WebSocket, and judges the
 * reply. The target from parse_dial_url and the key from new_handshake_key feed upgrade_request;
 * check_upgrade_answer must then get that same key, since it recomputes the accept value from it.
 * Nothing is kept between calls, so the caller holds target and key. Parsing, key creation and the
 * check report failure through their return values.
 */
#include "net/websocket_handshake.hpp"

#include <fmt/format.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>

#include "support/hostport.hpp"
#include "support/platform_random.hpp"
#include "support/strings.hpp"

namespace quorvantis::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Beast's own helpers of its WebSocket handshake (header-only).
std::string base64(const unsigned char* data, std::size_t size) {
  // The buffer gets the padded size, 24 characters for a 16-byte key and 28 for a 20-byte SHA-1
  // digest, and is then cut to the count that encode reports.
  std::string out(beast::detail::base64::encoded_size(size), '\0');
  out.resize(beast::detail::base64::encode(out.data(), data, size));
  return out;
}

// Walks a comma-separated header value and ignores case, so "keep-alive, Upgrade" contains
// "upgrade" although the whole value differs from it.
bool has_token(std::string_view value, std::string_view token) {
  for (const auto& item : http::token_list(value)) {
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

}  // namespace

support::Result<DialTarget> parse_dial_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return support::fail("malformed ws or wss URL: " + parsed.error().message());
  DialTarget target;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    target.tls = false;
  } else if (scheme == "wss") {
    target.tls = true;
  } else {
    return support::fail("malformed ws or wss URL");
  }
  std::string host = parsed->encoded_host().decode();
  // An IPv6 literal arrives as [::1]. The brackets come off here, and upgrade_request puts them
  // back for the Host header.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return support::fail("malformed ws or wss URL: missing host");
  target.host = host;
  target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                              : (target.tls ? "443" : "80");
  target.path_and_query =
      parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.path_and_query += "?" + std::string(parsed->encoded_query());
  return target;
}

// The handshake key and the masking keys need to be unpredictable, not
// secret; OpenSSL's generator would initialise on first use and map a good
// part of libcrypto even for plain ws:// links.
bool random_bytes(void* out, std::size_t size) {
  return support::platform::SecureRandomBytes(out, size);
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  // A failed read and a drawn zero both fall back to the clock, whose lowest bit is set so that
  // the seed cannot be zero.
  if (!random_bytes(&seed, sizeof seed) || seed == 0) {
    seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
  }
  return seed;
}

support::Result<std::string> new_handshake_key() {
  unsigned char raw[16];
  if (!random_bytes(raw, sizeof raw))
    return support::fail("websocket: no random bytes for the key");
  return base64(raw, sizeof raw);
}

std::string expected_accept(const std::string& key) {
  // RFC 6455 fixes this suffix. The key is hashed as its base64 text, not as the 16 bytes behind
  // it.
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context context;
  beast::detail::init(context);
  beast::detail::update(context, joined.data(), joined.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(context, digest);
  return base64(digest, sizeof digest);
}

http::request<http::empty_body> upgrade_request(const DialTarget& target, const std::string& key,
                                                const HeaderList& headers) {
  std::string host_header = target.host;
  const bool default_port = target.port == (target.tls ? "443" : "80");
  // A colon marks an IPv6 literal, which needs brackets even on the default port: ::1 with TLS on
  // 443 becomes [::1], while a plain name on 443 stays bare.
  if (!default_port || host_header.find(':') != std::string::npos) {
    host_header =
        default_port ? "[" + target.host + "]" : support::JoinHostPort(target.host, target.port);
  }
  http::request<http::empty_body> request{http::verb::get, target.path_and_query, 11};
  request.set(http::field::host, host_header);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  // insert adds a field beside one of the same name, where set would replace it, so repeated names
  // in `headers` are all sent.
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

void fill_response(WebSocketDialResponse* out, const UpgradeAnswer& answer) {
  // With a zero status `out` keeps what it held before.
  if (out == nullptr || answer.result_int() == 0) return;
  out->status = static_cast<int>(answer.result_int());
  out->reason = std::string(answer.reason());
  // Clearing first keeps a reused `out` from mixing in older headers; repeated fields stay
  // separate entries, in the order of the answer.
  out->headers.clear();
  for (const auto& field : answer) {
    out->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out->body = answer.body();
}

support::Status check_upgrade_answer(const UpgradeAnswer& answer, bool complete,
                                     const std::string& key) {
  // A missing field reads as an empty string and so fails its comparison. The accept value is
  // compared exactly because case matters in base64, unlike in the two tokens before it.
  const bool accepted = complete && answer.result() == http::status::switching_protocols &&
                        beast::iequals(answer[http::field::upgrade], "websocket") &&
                        has_token(answer[http::field::connection], "upgrade") &&
                        answer[http::field::sec_websocket_accept] == expected_accept(key);
  if (accepted) return {};
  std::string text = "websocket: bad handshake";
  if (answer.result_int() != 0) {
    // The reason phrase is the server's own text, so control characters are escaped before it
    // enters the error message.
    text += fmt::format(" (HTTP {} {})", answer.result_int(),
                        support::EscapeControl(std::string_view(answer.reason())));
  }
  return support::fail(text, WsErrc::bad_handshake);
}

}  // namespace quorvantis::net::detail
