/*
 * Checks splitting, joining and strict parsing of "host:port" texts. SplitHostPort looks only at
 * the shape of the address, JoinHostPort puts the two parts back together, and ParseHostPort also
 * demands a numeric port in range and a text free of blanks and control characters. The tables
 * compare complete messages, which quote the address, so both the wording and the escaping are
 * fixed here.
 */
#include <gtest/gtest.h>

#include "support/hostport.hpp"

namespace qs = quorvantis::support;

TEST(SplitHostPort, Table) {
  struct Case {
    // An empty error marks a row that must split; in the other rows host and port are not looked
    // at.
    std::string in, host, port, error;
  };
  // A service name, an empty host and an empty port all pass at this level. Brackets are stripped
  // from the host, and "::1" without them has too many colons. After "]" a colon must follow at
  // once, so "[::1]80:1" counts as having no port. Empty input has no address to quote, so its
  // message lacks the "address" prefix.
  const Case cases[] = {
      {"127.0.0.1:8000", "127.0.0.1", "8000", ""},
      {"localhost:http", "localhost", "http", ""},
      {":3000", "", "3000", ""},
      {"host:", "host", "", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {"[::1]:", "::1", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"", "", "", "missing port in address"},
      {"a:b:80", "", "", "address a:b:80: too many colons in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80:1", "", "", "address [::1]80:1: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = qs::SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(qs::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(qs::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(qs::JoinHostPort("", "53"), ":53");
  // Goes through "[fe80::1%lo]:9", so the brackets added by joining must be removed again by
  // splitting.
  auto round = qs::SplitHostPort(qs::JoinHostPort("fe80::1%lo", "9"));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->host, "fe80::1%lo");
}

TEST(ParseHostPort, AcceptsOnlyDecimalPortsInRangeAndNoControlCharacters) {
  struct Case {
    std::string in, host;
    int port;  // -1: refused
    std::string error;
  };
  using namespace std::string_literals;
  // 131152 is 2 * 65536 + 80, so a port cut to 16 bits would wrongly pass as 80, and the row of
  // twenty nines exceeds even 64 bits. An empty port, which SplitHostPort accepts, is refused
  // here. The s suffix keeps the bytes after \0, where a plain literal would end. A tab is refused
  // like other control characters but appears unescaped in the message.
  const Case cases[] = {
      {"127.0.0.1:8000", "127.0.0.1", 8000, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"localhost:0", "localhost", 0, ""},
      {":53", "", 53, ""},
      {"h:00080", "h", 80, ""},
      {"127.0.0.1:65536", "", -1, "address 127.0.0.1:65536: port out of range 0-65535"},
      {"127.0.0.1:131152", "", -1, "address 127.0.0.1:131152: port out of range 0-65535"},
      {"127.0.0.1:99999999999999999999", "", -1,
       "address 127.0.0.1:99999999999999999999: port out of range 0-65535"},
      {"127.0.0.1:+80", "", -1, "address 127.0.0.1:+80: port is not a decimal number"},
      {"127.0.0.1:-1", "", -1, "address 127.0.0.1:-1: port is not a decimal number"},
      {"127.0.0.1:0x50", "", -1, "address 127.0.0.1:0x50: port is not a decimal number"},
      {"localhost:http", "", -1, "address localhost:http: port is not a decimal number"},
      {"127.0.0.1:", "", -1, "address 127.0.0.1:: missing port in address"},
      {"127.0.0.1: 80", "", -1, "address 127.0.0.1: 80: blank in address"},
      {" 127.0.0.1:80", "", -1, "address  127.0.0.1:80: blank in address"},
      {"127.0.0.1:80\0junk"s, "", -1,
       "address 127.0.0.1:80\\x00junk: control character in address"},
      {"127.0.0.1\t:80", "", -1, "address 127.0.0.1\t:80: control character in address"},
      {"127.0.0.1:80\n", "", -1, "address 127.0.0.1:80\\x0a: control character in address"},
      {"\x1b]0;t\x07:80", "", -1, "address \\x1b]0;t\\x07:80: control character in address"},
      {"h\x7f:80", "", -1, "address h\\x7f:80: control character in address"},
      {"a:b:80", "", -1, "address a:b:80: too many colons in address"},
      {"", "", -1, "missing port in address"},
  };
  for (const Case& c : cases) {
    auto got = qs::ParseHostPort(c.in);
    // Port 0 is a valid result, so only a negative number marks a refusal.
    if (c.port >= 0) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
      // The text comes from the number and not from the input: "h:00080" gives "80".
      EXPECT_EQ(got->port_text(), std::to_string(c.port));
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}
