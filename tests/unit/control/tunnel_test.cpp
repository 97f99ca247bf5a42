#include "control/tunnel.hpp"

#include <gtest/gtest.h>

#include "control/wsurl.hpp"

namespace quorvantis::control {
namespace {

class CaptureOutput final : public Output {
 public:
  void Write(std::string_view chunk) override { text += chunk; }
  std::string text;
};

// The limit is 200 code points and the dots come on top of it, so a text of exactly 200 is
// returned as is, while 250 becomes 203 characters.
TEST(TruncateErrorBody, CountsCodePoints) {
  EXPECT_EQ(truncateErrorBody(""), "");
  EXPECT_EQ(truncateErrorBody(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncateErrorBody(std::string(250, 'a')), std::string(200, 'a') + "...");
  std::string cyrillic;
  for (int i = 0; i < 201; ++i) cyrillic += "ж";  // two bytes each
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "ж";
  // 201 letters are 402 bytes; the cut keeps 200 letters, 400 bytes, and does not split one.
  EXPECT_EQ(truncateErrorBody(cyrillic), expected + "...");
  // Invalid bytes count as one each and become U+FFFD once cut.
  std::string invalid = "\xff" + std::string(200, 'b');
  EXPECT_EQ(truncateErrorBody(invalid), "\xEF\xBF\xBD" + std::string(199, 'b') + "...");
  std::string short_invalid = "\xff" + std::string(10, 'b');
  EXPECT_EQ(truncateErrorBody(short_invalid), short_invalid);  // unchanged when not cut
}

TEST(RewriteIngressPublicURL, Table) {
  struct Case {
    const char* server;
    const char* pub;
    const char* shown;
  };
  // Only tcp and udp URLs with a port whose host is a wildcard or loopback address get the
  // server's host. The port stays the ingress one, the server's own port and any path are dropped,
  // and the scheme comes out in lower case. The name localhost, other addresses and an unusable
  // server leave the URL as it was.
  const Case cases[] = {
      {"https://relay.example", "tcp://0.0.0.0:31000", "tcp://relay.example:31000"},
      {"https://relay.example:8443/api", "udp://[::]:40000", "udp://relay.example:40000"},
      {"http://[2001:db8::1]:8080", "tcp://127.0.0.1:31000/x?y", "tcp://[2001:db8::1]:31000"},
      {"https://relay.example", "TCP://[::1]:5", "tcp://relay.example:5"},
      {"https://relay.example", "udp://localhost:40000", "udp://localhost:40000"},
      {"https://relay.example", "http://0.0.0.0:8080", "http://0.0.0.0:8080"},
      {"https://relay.example", "tcp://0.0.0.0", "tcp://0.0.0.0"},
      {"https://relay.example", "tcp://10.0.0.1:1", "tcp://10.0.0.1:1"},
      {"  ", "tcp://0.0.0.0:1", "tcp://0.0.0.0:1"},
      {"relay.example", "tcp://0.0.0.0:1", "tcp://0.0.0.0:1"},  // server without a host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteIngressPublicURL(c.server, c.pub), c.shown) << c.server << " " << c.pub;
  }
}

TEST(PrintTunnelInfoWithOutput, FourLinesOrFiveForAGuest) {
  v1::Tunnel t;
  t.ID = "t1";
  t.PublicURL = "tcp://0.0.0.0:31000";
  t.Status = "active";
  CaptureOutput out;
  PrintTunnelInfoWithOutput(&out, "http://127.0.0.1:8080", t);
  EXPECT_EQ(out.text,
            "✅ Tunnel created successfully!\n"
            "🔗 Public URL: tcp://127.0.0.1:31000\n"
            "🆔 Tunnel ID: t1\n"
            "📊 Status: active\n");
  t.IsGuest = true;
  t.ExpiresAt = *v1::ParseRFC3339("2030-01-02T03:04:05Z");
  CaptureOutput guest;
  PrintTunnelInfoWithOutput(&guest, "http://127.0.0.1:8080", t);
  const std::string last = guest.text.substr(guest.text.rfind("ℹ️"));
  EXPECT_EQ(last, "ℹ️ Гостевой туннель: срок жизни до " +
                      v1::FormatLocalDateTime(t.ExpiresAt) + ", лимит трафика 1 GB.\n");
  EXPECT_EQ(v1::FormatLocalDateTime(t.ExpiresAt).size(), 19u);
}

TEST(ControlURL, Table) {
  struct Case {
    const char* server;
    const char* id;
    const char* url;  // or the error text
    bool ok;
  };
  // http maps to ws and https to wss, the path is replaced by /ws, and the query is rewritten with
  // its keys sorted: watch=old&z=2&b=x+y with id new gives b=x+y&watch=new&z=2.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "abc", "ws://127.0.0.1:8080/ws?watch=abc", true},
      {"HTTPS://relay.example/prefix/path?a=1", "t 1&x", "wss://relay.example/ws?a=1&watch=t+1%26x",
       true},
      {"https://relay.example/?watch=old&z=2&b=x+y", "new",
       "wss://relay.example/ws?b=x+y&watch=new&z=2", true},
      {"ftp://relay.example", "t", "unsupported server scheme: ftp", false},
      {"https:///x", "t", "invalid server url", false},
      {"relay.example:8080", "t", "invalid server url", false},
  };
  for (const auto& c : cases) {
    auto url = buildControlWebSocketURL(c.server, c.id);
    if (c.ok) {
      ASSERT_TRUE(url) << c.server << ": " << url.error().message();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url) << c.server;
      EXPECT_EQ(url.error().message(), c.url);
    }
  }
}

TEST(ControlHeaders, BearerAndNoJar) {
  EXPECT_EQ(wsDialHeaders(nullptr, "http://h", " tok "),
            (net::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_TRUE(wsDialHeaders(nullptr, "http://h", "").empty());
  net::HttpClient client{.jar = std::make_shared<net::CookieJar>(), .timeout = {}};
  EXPECT_TRUE(wsDialHeaders(&client, "http://h", "").empty());  // empty jar
}

}  // namespace
}  // namespace quorvantis::control
