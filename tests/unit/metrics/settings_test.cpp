/*
 * Checks how ParseSettings() turns the text of a setting into "off", a listening address or an
 * error that quotes the variable. The first test covers accepted values, the second rejected ones.
 */
#include <gtest/gtest.h>

#include "metrics/settings.hpp"

namespace qm = quorvantis::metrics;

TEST(MetricsSettings, ReadLikeTheInspectorsAddress) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> address;  // nullopt: off
  };
  // A bare port is completed with the loopback address; reaching other interfaces takes an
  // explicit one such as 0.0.0.0.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {" ", std::nullopt},    {"Off", std::nullopt},
      {"9464", "127.0.0.1:9464"},   {"[::1]:9", "[::1]:9"}, {"0.0.0.0:9464", "0.0.0.0:9464"},
  };
  for (const Case& c : cases) {
    auto got = qm::ParseSettings(c.value);
    // Two layers: the outer result fails on bad text, the inner optional is empty when metrics are
    // off.
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.address.has_value());
    if (c.address) {
      EXPECT_EQ((*got)->address(), *c.address);
    }
  }
}

TEST(MetricsSettings, ErrorsNameTheVariable) {
  // In turn: a port above 65535, a host name instead of an address, an address without a port, and
  // no number at all.
  for (std::string_view bad : {"70000", "localhost:9464", "1.2.3.4", "abc"}) {
    auto got = qm::ParseSettings(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("QUORVANTIS_METRICS=")) << got.error().message();
    EXPECT_NE(got.error().message().find("such as 9464"), std::string::npos);
  }
}
