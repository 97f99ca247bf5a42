#include <gtest/gtest.h>

#include "inspect/settings.hpp"

namespace qi = quorvantis::inspect;

TEST(InspectSettings, AddressesPortsAndOff) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> address;  // nullopt: off
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  off ", std::nullopt},
      {"OFF", std::nullopt},
      {"4040", "127.0.0.1:4040"},
      {" 0 ", "127.0.0.1:0"},
      {"127.0.0.1:4041", "127.0.0.1:4041"},
      {"0.0.0.0:4040", "0.0.0.0:4040"},
      {"[::1]:4040", "[::1]:4040"},
  };
  for (const Case& c : cases) {
    auto got = qi::ParseSettings(c.value, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    if (!c.address) {
      EXPECT_FALSE(got->has_value()) << *c.value;
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->address(), *c.address);
    }
  }
}

TEST(InspectSettings, LoopbackIsToldFromOtherHosts) {
  EXPECT_TRUE((*qi::ParseSettings("4040", std::nullopt))->loopback());
  EXPECT_TRUE((*qi::ParseSettings("127.0.0.2:1", std::nullopt))->loopback());
  EXPECT_TRUE((*qi::ParseSettings("[::1]:1", std::nullopt))->loopback());
  EXPECT_FALSE((*qi::ParseSettings("0.0.0.0:4040", std::nullopt))->loopback());
  EXPECT_FALSE((*qi::ParseSettings("192.168.1.2:4040", std::nullopt))->loopback());
}

TEST(InspectSettings, BadValuesNameTheVariable) {
  for (std::string_view bad : {"yes", "65536", "localhost:4040", "1.2.3.4", "1.2.3.4:x", ":4040x",
                               "-1", "127.0.0.1:99999"}) {
    auto got = qi::ParseSettings(bad, std::nullopt);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find("QUORVANTIS_INSPECT="), std::string::npos);
  }
  for (std::string_view bad : {"0", "lots", "-5", "1e6"}) {
    auto got = qi::ParseSettings("4040", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find("QUORVANTIS_INSPECT_MAX_BYTES="), std::string::npos);
  }
  auto sized = qi::ParseSettings("4040", "1048576");
  ASSERT_TRUE(sized);
  EXPECT_EQ((*sized)->max_bytes, 1048576u);
  EXPECT_EQ((*qi::ParseSettings("4040", std::nullopt))->max_bytes, 32u << 20);
}
