#pragma once

// The pure parts of a WebSocket dial: the URL's target, the key and the
// value the server must answer it with, the upgrade request and the check of
// its answer. No I/O here; the dial (websocket_dial.cpp) sends and reads.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/websocket_dial.hpp"
#include "support/error.hpp"

namespace quorvantis::net::detail {

struct DialTarget {
  bool tls{false};
  std::string host;  // without brackets
  std::string port;
  std::string path_and_query;
};

// ws:// or wss:// URL -> target; the port defaults to 80 or 443.
support::Result<DialTarget> parse_dial_url(const std::string& url);

// Random bytes from the kernel; false when none could be had.
bool random_bytes(void* out, std::size_t size);
// A non-zero seed for the masking keys.
std::uint64_t random_seed();

// A fresh Sec-WebSocket-Key (16 random bytes, base64).
support::Result<std::string> new_handshake_key();
// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string expected_accept(const std::string& key);

// The upgrade request: Host (port and brackets only when needed), the
// headers RFC 6455 requires, then `headers` exactly as given.
boost::beast::http::request<boost::beast::http::empty_body> upgrade_request(
    const DialTarget& target, const std::string& key, const HeaderList& headers);

using UpgradeAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Copies the answer into `out` (when given and an answer arrived).
void fill_response(WebSocketDialResponse* out, const UpgradeAnswer& answer);

// Accepts a whole answer (`complete`) that switches protocols to websocket
// with the accept value `key` calls for; anything else is a bad handshake.
support::Status check_upgrade_answer(const UpgradeAnswer& answer, bool complete,
                                     const std::string& key);

}  // namespace quorvantis::net::detail
