#include <gtest/gtest.h>

#include "app/run_report.hpp"

using quorvantis::app::RunReport;

TEST(RunReport, TimestampsAreRFC3339InUTCWithNanoseconds) {
  struct Case {
    std::int64_t nanoseconds;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1798770896123456789, "2027-01-01T02:34:56.123456789Z"},
      {951782400000000007, "2000-02-29T00:00:00.000000007Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunReport::Timestamp(c.nanoseconds), c.expected);
}
