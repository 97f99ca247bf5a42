#include "tunnels/tunnels_file.hpp"

#include <gtest/gtest.h>

#include "config/parse.hpp"
#include "support/platform_file.hpp"
#include "unit/config/test_env.hpp"

namespace quorvantis::tunnels {
namespace {

using config::testing::TableEnv;
using config::testing::TempDir;

LoadInputs Inputs(std::map<std::string, std::string> env = {}) {
  // No agent file is ever found: HOME and the rest are absent.
  return LoadInputs{.env = TableEnv(std::move(env)), .warn = [](std::string_view) {}};
}

std::string ErrorOf(std::string_view text, std::map<std::string, std::string> env = {}) {
  auto loaded = ParseTunnelsFile(text, "t.yml", Inputs(std::move(env)));
  if (loaded) return "(loaded)";
  return loaded.error().message();
}

// One golden message per rule: the place points at the offending key or
// value, and the text says what to do.
TEST(TunnelsFileErrors, EachRuleNamesFileLineColumnAndTheFix) {
  const std::string head = "version: 1\ntunnels:\n  - name: web\n";
  struct Case {
    const char* rule;
    std::string text;
    std::map<std::string, std::string> env;
    const char* message;
  };
  const Case cases[] = {
      {"unknown key with a hint",
       head + "    locl: 3000\n",
       {},
       R"(t.yml:4:5: unknown key "locl" (did you mean "local"?))"},
      {"unknown key far from any",
       head + "    colour: red\n",
       {},
       R"(t.yml:4:5: unknown key "colour")"},
      {"unknown top-level key",
       "version: 1\ntunels: []\n",
       {},
       R"(t.yml:2:1: unknown key "tunels" (did you mean "tunnels"?))"},
      {"duplicate name",
       head + "    local: 3000\n  - name: web\n    local: 3001\n",
       {},
       R"(t.yml:5:11: duplicate tunnel name "web" (first at line 3))"},
      {"key given twice",
       head + "    local: 3000\n    local: 3001\n",
       {},
       "t.yml:5:5: local: given twice"},
      {"inline secret",
       head + "    local: 3000\n    token: abc123\n",
       {},
       "t.yml:5:12: token: secrets are not written in this file; put the value in a file "
       "readable only by you and write \"token-file: PATH\", or keep it in an environment "
       "variable and write \"token: ${NAME}\""},
      {"inline secret in defaults",
       "version: 1\ndefaults:\n  psk: 0123456789abcdef0123456789abcdef\ntunnels: []\n",
       {},
       "t.yml:3:8: psk: secrets are not written in this file; put the value in a file readable "
       "only by you and write \"psk-file: PATH\", or keep it in an environment variable and "
       "write \"psk: ${NAME}\""},
      {"secret variable unset",
       head + "    local: 3000\n    token: ${WEB_TOKEN}\n",
       {},
       "t.yml:5:12: token: the environment variable WEB_TOKEN is not set"},
      {"switch of the wrong type",
       head + "    local: 3000\n    watch: yes\n",
       {},
       R"(t.yml:5:12: watch: expected true or false, got "yes")"},
      {"text of the wrong type",
       head + "    local: [3000]\n",
       {},
       "t.yml:4:12: local: expected a text, got a list"},
      {"integer of the wrong type",
       head + "    local: 3000\n    quic-port: many\n",
       {},
       R"(t.yml:5:16: quic-port: expected an integer, got "many")"},
      {"duration of the wrong type",
       head + "    local: 3000\n    ping-interval: 5\n",
       {},
       R"(t.yml:5:20: ping-interval: expected a duration such as 30s or 1m30s, got "5")"},
      {"missing local",
       head + "    protocol: tcp\n",
       {},
       "t.yml:3:5: tunnel \"web\": missing required key \"local\" (the local address to "
       "publish, e.g. local: 127.0.0.1:3000)"},
      {"missing name",
       "version: 1\ntunnels:\n  - local: 3000\n",
       {},
       "t.yml:3:5: missing required key \"name\""},
      {"bad name",
       "version: 1\ntunnels:\n  - name: my web\n    local: 3000\n",
       {},
       "t.yml:3:11: name: \"my web\" is not a tunnel name (1 to 64 letters, digits, '-', '_' "
       "or '.')"},
      {"standard input",
       head + "    local: 3000\n    pass-stdin: true\n",
       {},
       "t.yml:5:5: pass-stdin: a tunnel of the file cannot read standard input; use "
       "pass-file: PATH instead"},
      {"wrong version",
       "version: 2\ntunnels: []\n",
       {},
       R"(t.yml:1:10: version: expected 1, got "2")"},
      {"missing version",
       "tunnels: []\n",
       {},
       "t.yml:1:1: missing required key \"version\" (version: 1)"},
      {"a rule of the command line",
       head + "    local: 3000\n    protocol: ftp\n",
       {},
       "t.yml:3:5: tunnel \"web\": unsupported protocol: ftp\n   Supported: http, https, tcp, udp"},
      {"an integer out of range",
       head + "    local: 3000\n    quic-port: 0x1_0000000000000000\n",
       {},
       R"(t.yml:5:16: quic-port: expected an integer, got "0x1_0000000000000000" (value out of range))"},
      {"YAML syntax",
       "version: 1\ntunnels:\n  - name: [web\n",
       {},
       "t.yml:4:1: end of sequence flow not found"},
      {"empty file", "", {}, "t.yml: empty file; it needs version: 1 and a list of tunnels"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.text, c.env), c.message) << c.rule;
  }
}

config::Config FromCommandLine(std::vector<std::string> args,
                               std::map<std::string, std::string> env) {
  args.insert(args.begin(), "quorvantis");
  config::ParseInputs inputs{.env = TableEnv(std::move(env)), .warn = [](std::string_view) {}};
  config::ParseOutcome parsed = config::Parse(args, inputs);
  EXPECT_TRUE(parsed.ok());
  return std::get<config::Config>(parsed.result);
}

void ExpectSameRecord(const config::Config& a, const config::Config& b) {
  EXPECT_EQ(a.Protocol, b.Protocol);
  EXPECT_EQ(a.TargetAddr, b.TargetAddr);
  EXPECT_EQ(a.ServerURL, b.ServerURL);
  EXPECT_EQ(a.ServerFlagProvided, b.ServerFlagProvided);
  EXPECT_EQ(a.Token, b.Token);
  EXPECT_EQ(a.TokenFlagProvided, b.TokenFlagProvided);
  EXPECT_EQ(a.PSK, b.PSK);
  EXPECT_EQ(a.Encrypt, b.Encrypt);
  EXPECT_EQ(a.DataPlane, b.DataPlane);
  EXPECT_EQ(a.UDPListen, b.UDPListen);
  EXPECT_EQ(a.UDPDst, b.UDPDst);
  EXPECT_EQ(a.PingInterval, b.PingInterval);
  EXPECT_EQ(a.WatchInterval, b.WatchInterval);
  EXPECT_EQ(a.WatchWS, b.WatchWS);
  EXPECT_EQ(a.QUICPort, b.QUICPort);
  EXPECT_EQ(a.BackoffInitial, b.BackoffInitial);
}

// Each entry is the command line it stands for: written out as options and
// parsed back, it gives the record the command line gives.
TEST(TunnelsFile, EntriesGiveTheRecordsOfTheirCommandLines) {
  TempDir dir;
  const std::string token = dir.write("secrets/token", "tok-1\n");
  const std::string psk_path = dir.write("psk", std::string(32, 'k') + "\n");
  const std::string path = dir.write("tunnels.yml", R"(version: 1
defaults:
  server: http://127.0.0.1:8080
  token-file: secrets/token
  watch-interval: 200ms
tunnels:
  - name: web
    local: 3000
  - name: db
    protocol: TCP
    local: db.internal:5432
    watch: true
    backoff-initial: 0x10
  - name: dns
    protocol: udp
    udp-listen: ":5353"
    udp-dst: 127.0.0.1:53
    dp: quic
    encrypt: true
    psk-file: psk
    token: ${DNS_TOKEN}
    quic-port: 9443
    ping-interval: 5s
)");
  auto loaded = LoadTunnelsFile(path, Inputs({{"DNS_TOKEN", " tok-2 "}}));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->tunnels.size(), 3u);
  EXPECT_EQ(loaded->tunnels[0].name, "web");
  EXPECT_EQ(loaded->tunnels[1].line, 9);

  const std::string server = "--server=http://127.0.0.1:8080";
  ExpectSameRecord(
      loaded->find("web")->config,
      FromCommandLine({"http", "3000", server, "--token-file=" + token, "--watch-interval=200ms"},
                      {}));
  ExpectSameRecord(
      loaded->find("db")->config,
      FromCommandLine({"--protocol=TCP", "--local=db.internal:5432", server, "--token-file", token,
                       "-watch", "--backoff-initial=0x10", "--watch-interval=200ms"},
                      {}));
  // The entry's ${DNS_TOKEN} replaces the defaults' token file; the command
  // line reads the same value from the token's own variable.
  ExpectSameRecord(
      loaded->find("dns")->config,
      FromCommandLine({"--protocol=udp", "--udp-listen=:5353", "--udp-dst=127.0.0.1:53",
                       "--dp=quic", "--encrypt", "--psk-file=" + psk_path, server,
                       "--quic-port=9443", "--ping-interval=5s", "--watch-interval=200ms"},
                      {{"QUORVANTIS_TOKEN", "tok-2"}}));
  EXPECT_EQ(loaded->find("web")->config.Token, "tok-1");
  EXPECT_EQ(loaded->find("dns")->config.Token, "tok-2");
  EXPECT_EQ(loaded->find("nope"), nullptr);
}

// A reload restarts a run only when its options or a secret's value changed.
TEST(TunnelsFile, SameRunFollowsOptionsAndSecretContents) {
  TempDir dir;
  dir.write("token", "one");
  const std::string text =
      "version: 1\ntunnels:\n  - name: web\n    local: 3000\n"
      "    token-file: token\n";
  const std::string path = dir.write("tunnels.yml", text);
  auto first = LoadTunnelsFile(path, Inputs());
  auto again = LoadTunnelsFile(path, Inputs());
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(first->tunnels[0].same_run(again->tunnels[0]));

  dir.write("token", "two");
  auto rotated = LoadTunnelsFile(path, Inputs());
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(first->tunnels[0].same_run(rotated->tunnels[0]));

  dir.write("tunnels.yml",
            "version: 1\ntunnels:\n  - name: web\n    local: 3001\n"
            "    token-file: token\n");
  auto moved = LoadTunnelsFile(path, Inputs());
  ASSERT_TRUE(moved);
  EXPECT_FALSE(first->tunnels[0].same_run(moved->tunnels[0]));
}

TEST(TunnelsFile, LivesBesideTheAgentFileUnlessNamed) {
  const char* sep = support::platform::kPathSeparator == '\\' ? "\\" : "/";
  EXPECT_EQ(*DefaultTunnelsPath(TableEnv(
                {{"QUORVANTIS_TUNNELS", " /etc/q/t.yml "}, {"QUORVANTIS_CONFIG", "/x/agent.yml"}})),
            "/etc/q/t.yml");
  EXPECT_EQ(*DefaultTunnelsPath(TableEnv({{"QUORVANTIS_CONFIG", "/x/agent.yml"}})),
            std::string("/x") + sep + "tunnels.yml");
  EXPECT_EQ(*DefaultTunnelsPath(TableEnv({{"LOCALAPPDATA", "/base"}})),
            std::string("/base") + sep + "quorvantis" + sep + "tunnels.yml");
  auto none = DefaultTunnelsPath(TableEnv({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "LOCALAPPDATA is not set");
}

TEST(TunnelsFile, MissingFileIsTheSystemsError) {
  TempDir dir;
  auto loaded = LoadTunnelsFile(dir.file("absent.yml"), Inputs());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("absent.yml"), std::string::npos);
}

TEST(NearestWord, OnlyNearMissesGetAHint) {
  const std::vector<std::string> keys{"local", "protocol", "udp-listen", "udp-dst", "watch"};
  EXPECT_EQ(NearestWord("lcoal", keys), "local");  // swapped letters
  EXPECT_EQ(NearestWord("Protocl", keys), "protocol");
  EXPECT_EQ(NearestWord("udp_dst", keys), "udp-dst");
  EXPECT_EQ(NearestWord("wat", keys), "");  // too short to guess two edits
  EXPECT_EQ(NearestWord("server", keys), "");
}

}  // namespace
}  // namespace quorvantis::tunnels
