#include <gtest/gtest.h>

#include <functional>

#include "config/validation.hpp"

namespace qc = quorvantis::config;
using namespace std::chrono_literals;

namespace {

// The other fields keep the defaults of Config, and the row named defaults proves that this is
// enough to pass. If a default became invalid, rows that expect success would fail with it.
qc::Config Valid() {
  qc::Config c;
  c.ServerURL = "https://relay.example";
  return c;
}

const std::string kUnsupported = "unsupported protocol: ftp\n   Supported: http, https, tcp, udp";
// Used only when the URL came from the -server option. The same bare host from another source
// gives the general URL message below.
const std::string kMissingScheme =
    "missing protocol in --server (use http:// or https://)\n   Example: --server "
    "http://127.0.0.1:8080";
const std::string kInvalidURL = "invalid server URL\n   Try: --server http://127.0.0.1:8080";
const std::string kInsecure =
    "insecure HTTP server URL is blocked\n   Use https:// or pass --allow-insecure-http for "
    "non-local HTTP";
// Means that the host or the port is absent, as in an empty value, ":80" or "host".
const std::string kBadTarget =
    "invalid target address\n   Expected format host:port, e.g. 127.0.0.1:8000\n   Make sure "
    "the address is correct and reachable";
// Means that both parts seem to be there but cannot be separated cleanly, as in "a:b:80" or an
// IPv6 address without brackets, or that the host contains a blank or control character.
const std::string kUnsplittable = "invalid target address\n   Example: 127.0.0.1:8000";
const std::string kBadPort = "invalid port\n   Valid range: 1-65535";
const std::string kEmptyPSK = "empty PSK\n   Provide a non-empty --psk when using --encrypt";
const std::string kShortPSK = "PSK is too short\n   Use at least 32 characters for --psk";
const std::string kLogin =
    "when using --login, provide password via --pass, --pass-file, --pass-stdin, or "
    "QUORVANTIS_PASSWORD";
const std::string kUDPFlags =
    "UDP reverse mode requires both --udp-listen and --udp-dst; omit both for expose-local mode "
    "(e.g. quorvantis udp 9000)";
const std::string kUDPTransport =
    "UDP expose-local mode requires WS data-plane; use --udp-listen and --udp-dst for advanced "
    "reverse mode with quic/dtls";
const std::string kUDPEncrypt =
    "UDP expose-local mode does not support --encrypt yet; use advanced reverse mode or disable "
    "encryption";

}  // namespace

TEST(Validate, RulesInOrder) {
  const std::string psk32(32, 'k');
  struct Case {
    const char* name;
    std::function<void(qc::Config&)> edit;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"ftp", [](auto& c) { c.Protocol = "ftp"; }, kUnsupported},
      {"protocol in capitals passes", [](auto& c) { c.Protocol = "TCP"; }, ""},
      {"protocol before server",
       [](auto& c) {
         c.Protocol = "ftp";
         c.ServerURL = "nonsense";
       },
       kUnsupported},
      {"bare host with -server",
       [](auto& c) {
         c.ServerURL = "relay.example";
         c.ServerFlagProvided = true;
       },
       kMissingScheme},
      {"bare host from environment", [](auto& c) { c.ServerURL = "relay.example"; }, kInvalidURL},
      {"host:port without scheme", [](auto& c) { c.ServerURL = "localhost:8080"; }, kInvalidURL},
      {"capital scheme with -server",
       [](auto& c) {
         c.ServerURL = "HTTP://LOCALHOST:8080";
         c.ServerFlagProvided = true;
       },
       kMissingScheme},
      {"capital scheme from environment", [](auto& c) { c.ServerURL = "HTTP://LOCALHOST:8080"; },
       ""},
      {"empty host", [](auto& c) { c.ServerURL = "https:///x"; }, kInvalidURL},
      {"unparsable", [](auto& c) { c.ServerURL = "http://a b"; }, kInvalidURL},
      {"port of letters", [](auto& c) { c.ServerURL = "http://127.0.0.1:abc/x"; }, kInvalidURL},
      {"signed port", [](auto& c) { c.ServerURL = "https://relay.example:+443"; }, kInvalidURL},
      {"text after [::1]", [](auto& c) { c.ServerURL = "http://[::1]x"; }, kInvalidURL},
      {"letters after [::1]:", [](auto& c) { c.ServerURL = "http://[::1]:x"; }, kInvalidURL},
      {"empty port", [](auto& c) { c.ServerURL = "http://localhost:"; }, ""},
      {"userinfo with colon", [](auto& c) { c.ServerURL = "https://u:p@relay.example:8443"; }, ""},
      {"http on 127.0.0.1", [](auto& c) { c.ServerURL = "http://127.0.0.1"; }, ""},
      {"http on localhost:8080", [](auto& c) { c.ServerURL = "http://localhost:8080/api"; }, ""},
      {"http on [::1]", [](auto& c) { c.ServerURL = "http://[::1]"; }, ""},
      {"http on [::1]:80", [](auto& c) { c.ServerURL = "http://[::1]:80"; }, ""},
      {"http on 127.0.0.2", [](auto& c) { c.ServerURL = "http://127.0.0.2:8080"; }, kInsecure},
      {"http elsewhere", [](auto& c) { c.ServerURL = "http://relay.example"; }, kInsecure},
      {"http elsewhere allowed",
       [](auto& c) {
         c.ServerURL = "http://relay.example";
         c.AllowInsecureHTTP = true;
       },
       ""},
      {"other scheme passes", [](auto& c) { c.ServerURL = "ftp://relay.example"; }, ""},
      {"empty target", [](auto& c) { c.TargetAddr = ""; }, kBadTarget},
      {"port only", [](auto& c) { c.TargetAddr = ":80"; }, kBadTarget},
      {"no port", [](auto& c) { c.TargetAddr = "host"; }, kBadTarget},
      {"a:b:80", [](auto& c) { c.TargetAddr = "a:b:80"; }, kUnsplittable},
      {"::1 refused", [](auto& c) { c.TargetAddr = "::1"; }, kUnsplittable},
      {"port 0", [](auto& c) { c.TargetAddr = "127.0.0.1:0"; }, kBadPort},
      {"port 65536", [](auto& c) { c.TargetAddr = "127.0.0.1:65536"; }, kBadPort},
      {"huge port", [](auto& c) { c.TargetAddr = "h:99999999999999999999999"; }, kBadPort},
      {"port 65535", [](auto& c) { c.TargetAddr = "127.0.0.1:65535"; }, ""},
      {"escape in host", [](auto& c) { c.TargetAddr = "local\x1b[2Jhost:80"; }, kUnsplittable},
      {"NUL in host", [](auto& c) { c.TargetAddr = std::string("local\0host:80", 13); },
       kUnsplittable},
      {"blank in host", [](auto& c) { c.TargetAddr = "local host:80"; }, kUnsplittable},
      {"bracketed v6", [](auto& c) { c.TargetAddr = "[::1]:8080"; }, ""},
      {"udp reverse skips target",
       [](auto& c) {
         c.Protocol = "udp";
         c.TargetAddr = "";
         c.UDPListen = ":5353";
         c.UDPDst = "127.0.0.1:53";
         c.DataPlane = "quic";
       },
       ""},
      {"encrypt without psk", [](auto& c) { c.Encrypt = true; }, kEmptyPSK},
      {"encrypt blank psk",
       [](auto& c) {
         c.Encrypt = true;
         c.PSK = "   ";
       },
       kEmptyPSK},
      {"psk 31",
       [](auto& c) {
         c.Encrypt = true;
         c.PSK = std::string(31, 'k');
       },
       kShortPSK},
      {"psk 32",
       [psk32](auto& c) {
         c.Encrypt = true;
         c.PSK = psk32;
       },
       ""},
      {"psk 32 with spaces",
       [psk32](auto& c) {
         c.Encrypt = true;
         c.PSK = "  " + psk32 + "  ";
       },
       ""},
      {"short psk without encrypt", [](auto& c) { c.PSK = "x"; }, ""},
      {"login without password", [](auto& c) { c.Login = "u"; }, kLogin},
      {"login with password",
       [](auto& c) {
         c.Login = "u";
         c.Password = "p";
       },
       ""},
      {"login with token option",
       [](auto& c) {
         c.Login = "u";
         c.Token = "t";
         c.TokenFlagProvided = true;
       },
       ""},
      {"login with token from elsewhere",
       [](auto& c) {
         c.Login = "u";
         c.Token = "t";
       },
       kLogin},
      {"login with blank token option",
       [](auto& c) {
         c.Login = "u";
         c.Token = " ";
         c.TokenFlagProvided = true;
       },
       kLogin},
      {"udp only dst",
       [](auto& c) {
         c.Protocol = "udp";
         c.UDPDst = "127.0.0.1:53";
       },
       kUDPFlags},
      {"udp only listen",
       [](auto& c) {
         c.Protocol = "udp";
         c.UDPListen = ":1";
       },
       kUDPFlags},
      {"udp flags ignored for tcp",
       [](auto& c) {
         c.Protocol = "tcp";
         c.UDPListen = ":1";
       },
       ""},
      {"udp expose-local quic",
       [](auto& c) {
         c.Protocol = "udp";
         c.DataPlane = "quic";
       },
       kUDPTransport},
      {"udp expose-local WS",
       [](auto& c) {
         c.Protocol = "udp";
         c.DataPlane = " WS ";
       },
       ""},
      {"udp expose-local empty transport",
       [](auto& c) {
         c.Protocol = "udp";
         c.DataPlane = "";
       },
       ""},
      {"udp expose-local encrypt",
       [psk32](auto& c) {
         c.Protocol = "udp";
         c.Encrypt = true;
         c.PSK = psk32;
       },
       kUDPEncrypt},
      {"tcp ignores transport",
       [](auto& c) {
         c.Protocol = "tcp";
         c.DataPlane = "bogus";
       },
       ""},
      {"ping interval zero", [](auto& c) { c.PingInterval = 0s; },
       "--ping-interval must be positive\n   Use a duration above zero, e.g. --ping-interval 30s"},
      {"ping timeout negative", [](auto& c) { c.PingTimeout = -1s; },
       "--ping-timeout must be positive\n   Use a duration above zero, e.g. --ping-timeout 30s"},
      {"keepalive interval zero", [](auto& c) { c.SmuxInterval = 0s; },
       "--smux-keepalive-interval must be positive\n   Use a duration above zero, e.g. "
       "--smux-keepalive-interval 30s"},
      {"keepalive timeout below interval",
       [](auto& c) {
         c.SmuxInterval = 30s;
         c.SmuxTimeout = 29s;
       },
       "--smux-keepalive-timeout is below --smux-keepalive-interval\n   Use a keepalive "
       "timeout at least as long as the keepalive interval"},
      {"keepalive timeout equal", [](auto& c) { c.SmuxTimeout = c.SmuxInterval; }, ""},
      {"backoff initial below a second", [](auto& c) { c.BackoffInitial = 0s; },
       "--backoff-initial must be at least 1\n   Use a whole number of seconds, e.g. "
       "--backoff-initial 1"},
      {"backoff initial negative", [](auto& c) { c.BackoffInitial = -5s; },
       "--backoff-initial must be at least 1\n   Use a whole number of seconds, e.g. "
       "--backoff-initial 1"},
      {"backoff max below initial",
       [](auto& c) {
         c.BackoffInitial = 10s;
         c.BackoffMax = 9s;
       },
       "--backoff-max is below --backoff-initial\n   Use a largest backoff at least as long as "
       "the initial backoff"},
      {"backoff max equal to initial",
       [](auto& c) {
         c.BackoffInitial = 5s;
         c.BackoffMax = 5s;
       },
       ""},
      {"specified rules come first",
       [](auto& c) {
         c.PingInterval = 0s;
         c.Login = "u";
       },
       kLogin},
  };
  for (const Case& c : cases) {
    qc::Config config = Valid();
    c.edit(config);
    std::string warnings;
    auto status = qc::Validate(config, [&](std::string_view t) { warnings.append(t); });
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
      EXPECT_EQ(warnings, "") << c.name;
    }
  }
}

// A warning needs both the option flag and a nonblank value. Three of the five secrets here meet
// that, and their warnings come in a fixed order: token, PSK, data plane secret.
TEST(Validate, CommandLineSecretWarningsOnlyAfterSuccess) {
  qc::Config config = Valid();
  config.Token = "t";
  config.TokenFlagProvided = true;
  config.Password = " ";  // blank: no warning
  config.PasswordFlagProvided = true;
  // One character is enough here, since the length rule applies only with encryption on.
  config.PSK = "k";
  config.PSKFlagProvided = true;
  config.DPAuthToken = "from-env";  // not from the command line: no warning
  config.DPAuthSecret = "s";
  config.DPAuthSecretFlagProvided = true;
  std::string warnings;
  ASSERT_TRUE(qc::Validate(config, [&](std::string_view t) { warnings.append(t); }));
  EXPECT_EQ(
      warnings,
      "⚠️  --token was provided via CLI and may be visible in process listings\n"
      "⚠️  --psk was provided via CLI and may be visible in process listings\n"
      "⚠️  --dp-auth-secret was provided via CLI and may be visible in process listings\n");
}

TEST(Validate, ModeTestsAndLocalHosts) {
  qc::Config c = Valid();
  // The protocol is trimmed and compared without regard to case, and with no UDP addresses set
  // this is expose-local mode.
  c.Protocol = " UDP ";
  EXPECT_TRUE(qc::IsUDPExposeLocalMode(c));
  c.UDPListen = ":1";
  // A blank address counts as absent, so with only the listen address set the configuration is not
  // in reverse mode yet.
  c.UDPDst = " ";
  EXPECT_FALSE(qc::IsUDPReverseMode(c));
  c.UDPDst = "h:2";
  EXPECT_TRUE(qc::IsUDPReverseMode(c));
  EXPECT_FALSE(qc::IsUDPExposeLocalMode(c));
  c.Protocol = "http";
  EXPECT_TRUE(qc::IsUDPReverseMode(c));  // whatever the protocol

  // Covers each accepted name bare, with a port and, for IPv6, in brackets. The name is matched in
  // any case.
  for (const char* host :
       {"localhost", "LOCALHOST:80", "127.0.0.1", "127.0.0.1:8080", "::1", "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(qc::isLocalServerHost(host)) << host;
  }
  // The comparison goes by text, not by numeric address: 0:0:0:0:0:0:0:1 is the same address as
  // ::1 but is not accepted. Neither is a longer name that merely starts with localhost, or a
  // bracket left open.
  for (const char* host :
       {"", "127.0.0.2", "localhost.example", "[::2]:80", "0:0:0:0:0:0:0:1", "[localhost"}) {
    EXPECT_FALSE(qc::isLocalServerHost(host)) << host;
  }
}
