#include "service/unit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvantis::service {
namespace {

std::string Golden(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "golden" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemdUnit, SystemAndUserUnitsMatchTheirGoldenFiles) {
  UnitDefinition system{.name = "quorvantis",
                        .user = false,
                        .executable = "/usr/local/bin/quorvantis",
                        .args = {"start", "--all"},
                        .env_file = "/etc/quorvantis/quorvantis.env"};
  EXPECT_EQ(RenderSystemdUnit(system), Golden("system.service"));

  // Arguments that systemd would split or expand are quoted and escaped.
  UnitDefinition user{.name = "web-only",
                      .user = true,
                      .executable = "/home/ann/my tools/quorvantis",
                      .args = {"start", "web", "--", "100%", "$HOME", "say \"hi\""},
                      .env_file = "/home/ann/.config/quorvantis/web-only.env"};
  EXPECT_EQ(RenderSystemdUnit(user), Golden("user.service"));
}

TEST(SystemdUnit, EnvironmentFileMatchesItsGoldenFile) {
  EXPECT_EQ(
      RenderEnvironmentFile({{"QUORVANTIS_CONFIG", "/home/ann/.config/quorvantis/quorvantis.yml"},
                             {"QUORVANTIS_TUNNELS", "/home/ann/.config/quorvantis/tunnels.yml"},
                             {"WEB_TOKEN", "a\"b\\c$d`e"}}),
      Golden("quorvantis.env"));
}

// What the service reads at its start is what install wrote.
TEST(EnvironmentFile, ReadsBackWhatItWrites) {
  const EnvVars vars{{"A", ""}, {"B", "x\"y\\z$w`v"}, {"PATH_LIKE", "C:\\Users\\ann\\q.yml"}};
  auto read = ParseEnvironmentFile(RenderEnvironmentFile(vars));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, vars);
  for (const char* bad : {"NOQUOTES=x\n", "=\"x\"\n", "A=\"x\"y\"\n", "just text\n"}) {
    auto refused = ParseEnvironmentFile(std::string("# c\n\n") + bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "environment file line 3: expected KEY=\"value\"");
  }
}

TEST(SystemdUnit, QuotingAndNames) {
  EXPECT_EQ(SystemdQuote("/usr/bin/quorvantis"), "/usr/bin/quorvantis");
  EXPECT_EQ(SystemdQuote("--server=https://relay.example.net:443"),
            "--server=https://relay.example.net:443");
  EXPECT_EQ(SystemdQuote(""), "\"\"");
  EXPECT_EQ(SystemdQuote("a b"), "\"a b\"");
  EXPECT_EQ(SystemdQuote("50%"), "\"50%%\"");
  EXPECT_EQ(SystemdQuote("${X}"), "\"$${X}\"");
  EXPECT_EQ(SystemdQuote("back\\slash"), "\"back\\\\slash\"");
  for (const char* good : {"quorvantis", "web_1", "a.b-c"})
    EXPECT_TRUE(ValidServiceName(good)) << good;
  for (const char* bad : {"", "-x", ".x", "a b", "a/b", "x@y"})
    EXPECT_FALSE(ValidServiceName(bad)) << bad;
  EXPECT_FALSE(ValidServiceName(std::string(65, 'a')));
}

}  // namespace
}  // namespace quorvantis::service
