/*
 * Checks the duration parser with two tables: texts it must accept, with their exact nanosecond
 * count, and texts it must refuse, with the exact error message. Each test parses one row at a
 * time and settles whether the result holds a value or an error before reading that side. Messages
 * are compared in full, so a change of wording in the parser breaks these rows.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "support/duration.hpp"

namespace qs = quorvantis::support;
using std::chrono::nanoseconds;

TEST(ParseDuration, Accepted) {
  struct Case {
    std::string in;
    int64_t ns;
  };
  // Rows reach both ends of int64_t. The negative limit has a magnitude one above INT64_MAX, so
  // the range check must take the sign into account. In the last row 2562047h47m16s is 9223372036
  // s, and the fraction adds the 854775807 ns that complete INT64_MAX.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"1\xC2\xB5s", 1'000},  // U+00B5
      {"1\xCE\xBCs", 1'000},  // U+03BC
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1.0000000000000000000001s", 1'000'000'000},  // surplus fraction digits dropped
      {"100.00100s", 100'001'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : cases) {
    auto got = qs::ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.ns) << c.in;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    std::string in, error;
  };
  // The unit in a message runs up to the next digit, hence "e" for 1e3s, and keeps a leading
  // blank, as in " s". 5000000h alone is 1.8e19 ns, already past the signed limit of about
  // 9.22e18.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807s", R"(time: invalid duration "9223372036854775807s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      {"\xFFs", R"(time: invalid duration "\xffs")"},
  };
  for (const Case& c : cases) {
    auto got = qs::ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.error);
  }
}
