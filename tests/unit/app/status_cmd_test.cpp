#include <gtest/gtest.h>

#include "app/status_cmd.hpp"

namespace app = quorvantis::app;
using namespace std::chrono_literals;

TEST(StatusArgs, AddressesFlagsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string address;  // empty: an exit status is expected
    int exit{-1};
    bool wait{false};
    std::chrono::nanoseconds timeout{30s};
  };
  const Case cases[] = {
      {{}, std::nullopt, "127.0.0.1:9464"},
      {{}, "9000", "127.0.0.1:9000"},
      {{"--addr", "[::1]:7"}, "9000", "[::1]:7"},
      {{"--addr=0.0.0.0:5"}, std::nullopt, "127.0.0.1:5"},
      {{"--wait-ready", "--timeout", "2s", "--json"}, std::nullopt, "127.0.0.1:9464", -1, true, 2s},
      {{"--timeout=150ms"}, std::nullopt, "127.0.0.1:9464", -1, false, 150ms},
      {{"--help"}, std::nullopt, "", 0},
      {{"--addr"}, std::nullopt, "", 2},
      {{"--timeout", "0s"}, std::nullopt, "", 2},
      {{"--timeout", "soon"}, std::nullopt, "", 2},
      {{"--addr", "name.example:1"}, std::nullopt, "", 2},
      {{}, "off", "", 2},
      {{"--wait-ready=1"}, std::nullopt, "", 2},
      {{"tunnel"}, std::nullopt, "", 2},
  };
  for (const Case& c : cases) {
    auto got = app::ReadStatusArgs(c.args, c.env);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    if (c.address.empty()) {
      ASSERT_TRUE(std::holds_alternative<int>(got)) << shown;
      EXPECT_EQ(std::get<int>(got), c.exit) << shown;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<app::StatusArgs>(got)) << shown;
    const auto& args = std::get<app::StatusArgs>(got);
    EXPECT_EQ(args.address.address(), c.address) << shown;
    EXPECT_EQ(args.wait_ready, c.wait) << shown;
    EXPECT_EQ(args.timeout, c.timeout) << shown;
  }
}

TEST(StatusArgs, ReadyAnswersAreReadStrictly) {
  auto ready = app::ReadReadyAnswer(200, R"({"ready":true,"tunnels":[{"id":"t1","up":true}]})");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);
  EXPECT_EQ(ready->lines, (std::vector<std::string>{"ready", "tunnel t1: up"}));
  auto down = app::ReadReadyAnswer(
      503,
      R"({"ready":false,"reason":"silent","tunnels":[{"id":"t1","up":false,"reason":"silent"}]})");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->ready);
  EXPECT_EQ(down->lines,
            (std::vector<std::string>{"not ready: silent", "tunnel t1: down (silent)"}));
  // Not this client's answer: another server on the port.
  for (auto [status, body] :
       std::initializer_list<std::pair<unsigned, const char*>>{{404, R"({"ready":true})"},
                                                               {200, "<html>"},
                                                               {200, R"({"ready":false})"},
                                                               {503, R"({"ready":"no"})"},
                                                               {200, "[]"}}) {
    EXPECT_FALSE(app::ReadReadyAnswer(status, body)) << status << " " << body;
  }
}
