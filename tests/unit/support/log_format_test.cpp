#include <gtest/gtest.h>

#include "support/logger.hpp"

namespace support = quorvantis::support;

TEST(LogFormat, TimestampsAreRFC3339InUTCWithNanoseconds) {
  struct Case {
    std::int64_t nanoseconds;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1798770896123456789, "2027-01-01T02:34:56.123456789Z"},
      {951782400000000007, "2000-02-29T00:00:00.000000007Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(support::RFC3339Nano(c.nanoseconds), c.expected);
}

TEST(LogFormat, JsonLinesCarryLevelMessageAndTunnel) {
  struct Case {
    std::string_view text;
    const char* tag;
    std::string_view expected;
  };
  const Case cases[] = {
      {"[WARN] data plane lost: reset; reconnecting\n", nullptr,
       R"({"ts":"T","level":"warn","msg":"data plane lost: reset; reconnecting"})"},
      {"INFO: TCP expose-local mode active", nullptr,
       R"({"ts":"T","level":"info","msg":"TCP expose-local mode active"})"},
      {"[DEBUG] x", "[web] ", R"({"ts":"T","level":"debug","msg":"x","tunnel":"web"})"},
      {"incoming stream error: \"q\" \\ \x01\ttab", nullptr,
       R"({"ts":"T","level":"info","msg":"incoming stream error: \"q\" \\ \u0001\ttab"})"},
  };
  for (const Case& c : cases) {
    const std::string tag = c.tag != nullptr ? c.tag : "";
    EXPECT_EQ(support::JsonLogLine("T", c.tag != nullptr ? &tag : nullptr, c.text),
              std::string(c.expected) + "\n");
  }
}

// The fields a line carries become members of their own, escaped like the
// message; empty ones are left out.
TEST(LogFormat, JsonLinesCarryTheirFields) {
  struct Case {
    support::LogFields fields;
    std::string_view expected;
  };
  const Case cases[] = {
      {{.tunnel_id = "t1", .error = "reset"},
       R"({"ts":"T","level":"warn","msg":"m","tunnel":"web","tunnel_id":"t1","error":"reset"})"},
      {{.target = "127.0.0.1:8080"},
       R"({"ts":"T","level":"warn","msg":"m","tunnel":"web","target":"127.0.0.1:8080"})"},
      {{.error = "read: \"x\"\n"},
       R"({"ts":"T","level":"warn","msg":"m","tunnel":"web","error":"read: \"x\"\n"})"},
      {{}, R"({"ts":"T","level":"warn","msg":"m","tunnel":"web"})"},
  };
  const std::string tag = "[web] ";
  for (const Case& c : cases) {
    EXPECT_EQ(support::JsonLogLine("T", &tag, "[WARN] m", c.fields),
              std::string(c.expected) + "\n");
  }
}

TEST(LogFormat, VariableValues) {
  EXPECT_EQ(*support::ParseLogFormat(std::nullopt), support::LogFormat::human);
  EXPECT_EQ(*support::ParseLogFormat(" "), support::LogFormat::human);
  EXPECT_EQ(*support::ParseLogFormat("text"), support::LogFormat::human);
  EXPECT_EQ(*support::ParseLogFormat(" JSON "), support::LogFormat::json);
  auto bad = support::ParseLogFormat("yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "QUORVANTIS_LOG_FORMAT=\"yaml\": unknown format (use json or text)");
}
