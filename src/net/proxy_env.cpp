/*
 * Picks an HTTP proxy for an outgoing connection from environment variables and opens a CONNECT
 * tunnel through it. ProxyFromEnvironment chooses the variable by scheme, lets NoProxyMatches veto
 * the proxy, and only then has ParseProxyURL turn the text into a ProxyEndpoint. ProxyConnect
 * needs a socket already connected to that endpoint and, on success, leaves it at the first byte
 * of the tunnel. Nothing is cached between calls, so a lookup reads the environment anew.
 */
#include "net/proxy_env.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "support/env.hpp"

namespace quorvantis::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// First non-empty value among the names, lower-case spelling first.
std::string env_any(const char* lower_name, const char* upper_name) {
  // A value of blanks only counts as unset, so the search goes on to the upper-case name.
  for (const char* name : {lower_name, upper_name}) {
    if (auto value = support::GetEnv(name); value && !trim(*value).empty()) return trim(*value);
  }
  return {};
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

// Splits a no_proxy entry into host part and optional port.
void split_entry(std::string_view entry, std::string& host, std::string& port) {
  // Brackets mark an IPv6 literal, whose own colons must not be taken for a port separator:
  // "[::1]:8080" gives host "::1" and port "8080". Without a closing bracket the whole rest is the
  // host.
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    host = std::string(entry.substr(1, close == std::string_view::npos ? entry.npos : close - 1));
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      port = std::string(entry.substr(close + 2));
    }
    return;
  }
  // Exactly one colon means host:port. Two or more, as in "fe80::1", can only be an unbracketed
  // IPv6 address, so no port is split off.
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
    return;
  }
  host = std::string(entry);  // a bare IPv6 address or a plain host
}

bool cidr_contains(std::string_view cidr, const asio::ip::address& address) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto network = asio::ip::make_network_v4(cidr, ec);
    if (ec) return false;
    auto range = network.canonical();
    auto a = address.to_v4().to_uint();
    auto mask = network.netmask().to_uint();
    return (a & mask) == range.address().to_uint();
  }
  auto network = asio::ip::make_network_v6(cidr, ec);
  if (ec) return false;
  // Giving the candidate the block's prefix length makes both canonical forms comparable: fd12::1
  // under fd00::/8 becomes fd00::/8.
  auto candidate = asio::ip::network_v6(address.to_v6(), network.prefix_length());
  return candidate.canonical() == network.canonical();
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  std::string host = lower(strip_brackets(host_in));
  while (!host.empty() && host.back() == '.') host.pop_back();
  boost::system::error_code ec;
  auto host_address = asio::ip::make_address(host, ec);
  // Kept in its own variable because the loop below reuses ec for the entries.
  bool host_is_ip = !ec;

  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // Blocks are handled before split_entry, which would cut at a colon. They apply to IP literals
    // only; a host name is not resolved to test it.
    if (entry.find('/') != std::string::npos) {
      if (host_is_ip && cidr_contains(entry, host_address)) return true;
      continue;
    }
    std::string entry_host, entry_port;
    split_entry(entry, entry_host, entry_port);
    // Ports are compared as text, and an entry without a port covers every port.
    if (!entry_port.empty() && entry_port != port) continue;

    auto entry_address = asio::ip::make_address(entry_host, ec);
    // Addresses are compared by value, so different spellings of one IPv6 address match. An IP
    // entry never goes on to the domain suffix test.
    if (!ec) {
      if (host_is_ip && entry_address == host_address) return true;
      continue;
    }
    // "*.example.com" and ".example.com" are both reduced to "example.com", so each also matches
    // the bare domain.
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    if (!entry_host.empty() && entry_host.front() == '.') entry_host.erase(0, 1);
    while (!entry_host.empty() && entry_host.back() == '.') entry_host.pop_back();
    if (entry_host.empty()) continue;
    if (host == entry_host) return true;
    // The dot before the suffix keeps matches on label boundaries: for "example.com",
    // "api.example.com" has a dot at index 3 and matches, while "badexample.com" has a "d" at
    // index 2 and does not.
    if (host.size() > entry_host.size() && host.ends_with(entry_host) &&
        host[host.size() - entry_host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

support::Result<ProxyEndpoint> ParseProxyURL(std::string_view text) {
  std::string with_scheme(text);
  // Without a scheme, "proxy:3128" would be read as a URL whose scheme is "proxy".
  if (with_scheme.find("://") == std::string::npos) with_scheme = "http://" + with_scheme;
  auto parsed = boost::urls::parse_uri(with_scheme);
  if (!parsed) return support::fail("invalid proxy address: " + parsed.error().message());
  const auto& url = *parsed;
  std::string scheme = lower(url.scheme());
  if (scheme != "http") return support::fail("unsupported proxy scheme: " + scheme);
  ProxyEndpoint proxy;
  proxy.host = strip_brackets(url.encoded_host().decode());
  if (proxy.host.empty()) return support::fail("invalid proxy address: missing host");
  proxy.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "80";
  if (url.has_userinfo()) {
    std::string credentials = url.user() + ":" + url.password();
    // The buffer is sized for padded output, 4 characters per started group of 3 bytes (7 bytes
    // give 12), then cut to the length encode reports.
    std::string encoded(boost::beast::detail::base64::encoded_size(credentials.size()), '\0');
    encoded.resize(boost::beast::detail::base64::encode(encoded.data(), credentials.data(),
                                                        credentials.size()));
    proxy.authorization = "Basic " + encoded;
  }
  return proxy;
}

support::Result<std::optional<ProxyEndpoint>> ProxyFromEnvironment(std::string_view scheme,
                                                                   std::string_view host,
                                                                   std::string_view port) {
  std::string s = lower(scheme);
  std::string proxy_text;
  if (s == "ws" || s == "http") {
    proxy_text = env_any("http_proxy", "HTTP_PROXY");
  } else if (s == "wss" || s == "https") {
    proxy_text = env_any("https_proxy", "HTTPS_PROXY");
  }
  if (proxy_text.empty()) return std::optional<ProxyEndpoint>{};
  // The exemption is tested before the proxy URL is parsed, so a malformed URL causes no error for
  // exempt hosts.
  if (NoProxyMatches(env_any("no_proxy", "NO_PROXY"), host, port)) {
    return std::optional<ProxyEndpoint>{};
  }
  auto proxy = ParseProxyURL(proxy_text);
  if (!proxy) return support::fail(support::wrap("proxyconnect", std::move(proxy.error())));
  return std::optional<ProxyEndpoint>(std::move(*proxy));
}

asio::awaitable<support::Status> ProxyConnect(asio::ip::tcp::socket& socket,
                                              const ProxyEndpoint& proxy, std::string target) {
  // The request lives in the coroutine frame, which keeps its bytes valid while the write is
  // suspended.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                        asio::as_tuple(asio::use_awaitable));
  if (write_ec)
    co_return support::fail(support::wrap("proxyconnect", support::from_code(write_ec)));

  // The answer is read one byte at a time up to the blank line, so that no
  // byte of the tunnelled connection is taken out of the socket.
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16384) co_return support::fail("proxyconnect: answer header too long");
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(support::wrap("proxyconnect", support::from_code(ec)));
    head.push_back(byte);
  }
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT answer has no body, whatever its length headers say, so the parser must
  // not wait for one.
  parser.skip(true);
  boost::system::error_code parse_ec;
  parser.put(asio::buffer(head), parse_ec);
  if (parse_ec || !parser.is_header_done()) {
    co_return support::fail("proxyconnect: malformed answer from proxy");
  }
  auto status = parser.get().result_int();
  if (status < 200 || status > 299) {
    co_return support::fail("proxyconnect: proxy refused CONNECT: " + std::to_string(status) + " " +
                            std::string(parser.get().reason()));
  }
  co_return support::Status{};
}

}  // namespace quorvantis::net
