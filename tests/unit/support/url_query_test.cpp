/*
 * Pins down query-string coding through escaping, lenient parsing and sorted re-encoding.
 */
#include "support/url_query.hpp"

#include <gtest/gtest.h>

namespace qs = quorvantis::support;

TEST(UrlQuery, EscapeKeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(qs::QueryEscape("abc-_.~09"), "abc-_.~09");
  EXPECT_EQ(qs::QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(UrlQuery, ParseDropsBadPairsAndEncodeSortsKeys) {
  // `%zz` is no valid escape and a raw `;` spoils its pair, so both vanish; `a` keeps two values
  // in input order.
  const qs::QueryValues values = qs::ParseQuery("z=1&a=x+y&bad=%zz&semi=a;b&a=%41&&flag");
  EXPECT_EQ(values.count("bad"), 0u);
  EXPECT_EQ(values.count("semi"), 0u);
  ASSERT_EQ(values.at("a").size(), 2u);
  EXPECT_EQ(values.at("a")[0], "x y");
  EXPECT_EQ(values.at("a")[1], "A");
  EXPECT_EQ(values.at("flag")[0], "");
  EXPECT_EQ(qs::EncodeQuery(values), "a=x+y&a=A&flag=&z=1");
  EXPECT_FALSE(qs::QueryUnescape("%4").has_value());
}
