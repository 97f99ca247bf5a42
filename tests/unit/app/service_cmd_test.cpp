#include "app/service_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/platform_service.hpp"
#include "unit/config/test_env.hpp"

namespace quorvantis::app {
namespace {

using config::testing::ReadAll;
using config::testing::TableEnv;
using config::testing::TempDir;
namespace fs = std::filesystem;

// A machine with systemd, its folders in a private place, systemctl recorded.
struct Machine {
  TempDir dir;
  std::vector<std::vector<std::string>> calls;
  int systemctl_status = 0;
  bool systemd = true;

  ServiceSettings settings(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", dir.file("home"));
    return ServiceSettings{
        .env = TableEnv(std::move(env)),
        .run = [this](const std::vector<std::string>& argv) -> std::optional<int> {
          calls.push_back(argv);
          return systemctl_status;
        },
        .systemd_running = [this] { return systemd; },
        .executable = "/opt/q/quorvantis",
        .system_unit_dir = dir.file("etc/systemd/system"),
        .system_env_dir = dir.file("etc/quorvantis")};
  }
  std::string config_file(const std::string& name) const {
    return dir.file("home/.config/quorvantis/" + name);
  }
};

// These drive systemd; the Windows build drives its service manager, which
// tests/e2e_windows/test_start_service.py covers under wine.
#define SKIP_WITHOUT_SYSTEMD_UNITS()                                         \
  if constexpr (support::platform::kOwnServiceManager) {                     \
    GTEST_SKIP() << "services here are the system's own, not systemd units"; \
  }

const char* kTunnels =
    "version: 1\ntunnels:\n  - name: web\n    local: 3000\n    token: ${WEB_TOKEN}\n";

TEST(ServiceInstall, WritesUnitAndPrivateEnvironmentThenEnables) {
  SKIP_WITHOUT_SYSTEMD_UNITS();
  Machine m;
  m.dir.write("home/.config/quorvantis/tunnels.yml", kTunnels);
  m.dir.write("home/.config/quorvantis/quorvantis.yml",
              "version: 3\nagent:\n    authtoken: saved\n");
  const auto settings = m.settings({{"WEB_TOKEN", "web-secret"}, {"QUORVANTIS_PSK", "psk-secret"}});
  ASSERT_EQ(RunServiceCommand({"install"}, settings), 0);

  const std::string unit = ReadAll(m.dir.file("etc/systemd/system/quorvantis.service"));
  const std::string env_path = m.dir.file("etc/quorvantis/quorvantis.env");
  EXPECT_NE(unit.find("ExecStart=/opt/q/quorvantis start --all\n"), std::string::npos);
  EXPECT_NE(unit.find("EnvironmentFile=" + env_path + "\n"), std::string::npos);
  EXPECT_EQ(unit.find("secret"), std::string::npos);  // no secret in the unit
  const std::string env = ReadAll(env_path);
  EXPECT_NE(env.find("QUORVANTIS_CONFIG=\"" + m.config_file("quorvantis.yml") + "\"\n"),
            std::string::npos);
  EXPECT_NE(env.find("QUORVANTIS_TUNNELS=\"" + m.config_file("tunnels.yml") + "\"\n"),
            std::string::npos);
  EXPECT_NE(env.find("WEB_TOKEN=\"web-secret\"\n"), std::string::npos);
  EXPECT_NE(env.find("QUORVANTIS_PSK=\"psk-secret\"\n"), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(env_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  using Call = std::vector<std::string>;
  EXPECT_EQ(m.calls, (std::vector<Call>{{"systemctl", "daemon-reload"},
                                        {"systemctl", "enable", "quorvantis.service"}}));

  // A user unit lives under the user's folder and is driven with --user.
  m.calls.clear();
  ASSERT_EQ(RunServiceCommand({"install", "--user", "--name", "web", "--", "start", "web"},
                              m.settings({{"WEB_TOKEN", "w"}})),
            0);
  const std::string user_unit = ReadAll(m.dir.file("home/.config/systemd/user/web.service"));
  EXPECT_NE(user_unit.find("ExecStart=/opt/q/quorvantis start web\n"), std::string::npos);
  EXPECT_NE(user_unit.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(m.config_file("web.env")));
  EXPECT_EQ(m.calls.back(), (Call{"systemctl", "--user", "enable", "web.service"}));

  m.calls.clear();
  ASSERT_EQ(RunServiceCommand({"uninstall", "--user", "--name", "web"}, m.settings()), 0);
  EXPECT_FALSE(fs::exists(m.dir.file("home/.config/systemd/user/web.service")));
  EXPECT_FALSE(fs::exists(m.config_file("web.env")));
  EXPECT_EQ(m.calls.front(), (Call{"systemctl", "--user", "disable", "--now", "web.service"}));
}

// Nothing is written when a file the service would run from is broken, when
// systemd is not there, or when only the text was asked for.
TEST(ServiceInstall, RefusesWithoutWritingAnything) {
  SKIP_WITHOUT_SYSTEMD_UNITS();
  struct Case {
    const char* what;
    std::string tunnels;
    std::string agent;
    bool systemd;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"broken tunnels file",
       "version: 1\ntunnels:\n  - name: web\n    locl: 3000\n",
       "",
       true,
       {"install"},
       1},
      {"secret variable unset", kTunnels, "", true, {"install"}, 1},
      {"a tunnel the file lacks",
       "version: 1\ntunnels: []\n",
       "",
       true,
       {"install", "--", "start", "web"},
       1},
      {"invalid agent file", "version: 1\ntunnels: []\n", "version: 2\n", true, {"install"}, 1},
      {"no systemd", "version: 1\ntunnels: []\n", "", false, {"install"}, 1},
      {"print only", "version: 1\ntunnels: []\n", "", false, {"install", "--print"}, 0},
      {"bad name", "version: 1\ntunnels: []\n", "", true, {"install", "--name", "a/b"}, 2},
      {"print is for install", "version: 1\ntunnels: []\n", "", true, {"start", "--print"}, 2},
      {"unknown command", "", "", true, {"restart"}, 2},
  };
  for (const Case& c : cases) {
    Machine m;
    m.systemd = c.systemd;
    if (!c.tunnels.empty()) m.dir.write("home/.config/quorvantis/tunnels.yml", c.tunnels);
    if (!c.agent.empty()) m.dir.write("home/.config/quorvantis/quorvantis.yml", c.agent);
    EXPECT_EQ(RunServiceCommand(c.args, m.settings()), c.status) << c.what;
    EXPECT_FALSE(fs::exists(m.dir.file("etc"))) << c.what;
    EXPECT_TRUE(m.calls.empty()) << c.what;
  }
}

TEST(ServiceControl, PassesSystemctlsStatusOn) {
  SKIP_WITHOUT_SYSTEMD_UNITS();
  Machine m;
  m.systemctl_status = 3;  // systemctl status of a stopped unit
  EXPECT_EQ(RunServiceCommand({"status", "--name", "web"}, m.settings()), 3);
  EXPECT_EQ(m.calls.back(), (std::vector<std::string>{"systemctl", "status", "web.service"}));
  m.systemd = false;
  EXPECT_EQ(RunServiceCommand({"start"}, m.settings()), 1);
  EXPECT_EQ(m.calls.size(), 1u);
}

}  // namespace
}  // namespace quorvantis::app
