#include <gtest/gtest.h>

#include "support/hostport.hpp"

namespace qs = quorvantis::support;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, error;
  };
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
  auto round = qs::SplitHostPort(qs::JoinHostPort("fe80::1%lo", "9"));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->host, "fe80::1%lo");
}
