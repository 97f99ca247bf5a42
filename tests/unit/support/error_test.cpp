#include <gtest/gtest.h>

#include <regex>

#include "support/error.hpp"
#include "support/logger.hpp"

namespace qs = quorvantis::support;

TEST(Error, WrapKeepsTextAndCause) {
  qs::Error inner("connection refused", std::make_error_code(std::errc::connection_refused));
  qs::Error outer = qs::wrap("ws dial", qs::wrap("dial tcp", inner));
  EXPECT_EQ(outer.message(), "ws dial: dial tcp: connection refused");
  EXPECT_TRUE(outer.has(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(outer.has(qs::Errc::timeout));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dial tcp: connection refused");
  EXPECT_EQ(outer.find_code(), std::make_error_code(std::errc::connection_refused));

  qs::Error copy = outer;  // deep copy keeps the chain
  EXPECT_EQ(copy.cause()->cause()->message(), "connection refused");
}

TEST(Error, ClosedPipeText) {
  EXPECT_EQ(qs::from_code(qs::Errc::closed_pipe).message(), "io: read/write on closed pipe");
  EXPECT_TRUE(qs::from_code(qs::Errc::closed_pipe).has(qs::Errc::closed_pipe));
}

TEST(Logger, TimestampLayout) {
  EXPECT_TRUE(std::regex_match(qs::log_timestamp(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
}
