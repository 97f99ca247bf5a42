/*
 * Runs the whole command-line parse, from argument list to config record, against a table
 * environment, scripted standard input and a collected warning text. A helper builds those inputs,
 * calls the parser and keeps the outcome, which is a record, an error, or an exit with status and
 * usage text. The tests then cover which source wins for each value, how the argument list is
 * reordered, and how secrets are read, limited and blanked. The saved agent token comes last, as
 * the fallback when no other credentials are given.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/parse.hpp"
#include "test_env.hpp"

namespace qc = quorvantis::config;
using namespace std::chrono_literals;
using qc::testing::TableEnv;
using qc::testing::TempDir;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

namespace {

// Holds one parse with everything it touched. The result is a variant: `config()` throws when it
// holds no record, so check `ok()` first where a failure is possible, while `exit()` returns null
// for the other two kinds.
struct ParseRun {
  Args args;  // the argument list after Parse rewrote it
  qc::ParseOutcome outcome;
  std::string warnings;
  int stdin_reads = 0;

  const qc::Config& config() const { return std::get<qc::Config>(outcome.result); }
  // Gives a placeholder text when there is no error, so a comparison with an expected message
  // fails readably instead of throwing.
  std::string error() const {
    if (auto* e = std::get_if<quorvantis::support::Error>(&outcome.result)) return e->message();
    return "<no error>";
  }
  const qc::ParserExit* exit() const { return std::get_if<qc::ParserExit>(&outcome.result); }
};

// Parses with a table environment (no agent file unless the table names one)
// and, when given, `stdin_data` as standard input.
ParseRun ParseWith(Args args, Env env = {}, std::optional<std::string> stdin_data = std::nullopt) {
  auto run = std::make_unique<ParseRun>();
  // The callbacks below refer to the local `run`, so these inputs must not be used after this
  // function returns.
  qc::ParseInputs inputs;
  inputs.env = TableEnv(std::move(env));
  inputs.read_stdin = [&run,
                       stdin_data](std::size_t max) -> quorvantis::support::Result<std::string> {
    // Counted before the outcome is known, so a failed read shows up in the count too.
    ++run->stdin_reads;
    if (!stdin_data) return quorvantis::support::fail("read /dev/stdin: bad file descriptor");
    // Honours the caller's limit as a bounded read would, so the parser sees at most `max` bytes
    // and has to detect oversized input from those.
    return stdin_data->substr(0, max);
  };
  inputs.warn = [&run](std::string_view text) { run->warnings.append(text); };
  run->outcome = qc::Parse(args, inputs);
  // Moved only after the call, because the parser rewrites the list in place and the tests want to
  // see the rewritten form.
  run->args = std::move(args);
  return std::move(*run);
}

}  // namespace

TEST(Parse, DefaultsAndServerURLSources) {
  // The table is empty, so neither the test machine's own variables nor its agent file can
  // influence these defaults.
  ParseRun run = ParseWith({"q"});
  ASSERT_TRUE(run.outcome.ok()) << run.error();
  const qc::Config& c = run.config();
  EXPECT_EQ(c.ServerURL, qc::DefaultServerURL());
  EXPECT_EQ(c.TargetAddr, "localhost:3000");
  EXPECT_EQ(c.Protocol, "http");
  EXPECT_EQ(c.DataPlane, "ws");
  EXPECT_EQ(c.UserID, "default");
  EXPECT_EQ(c.BackoffInitial, 1s);
  EXPECT_EQ(c.BackoffMax, 30s);
  EXPECT_EQ(c.PingInterval, 30s);
  EXPECT_EQ(c.PingTimeout, 10s);
  EXPECT_EQ(c.SmuxInterval, 25s);
  EXPECT_EQ(c.SmuxTimeout, 60s);
  EXPECT_EQ(c.WatchInterval, 10s);
  EXPECT_EQ(c.QUICPort, 8443);
  EXPECT_EQ(c.DTLSPort, 443);
  EXPECT_FALSE(c.ServerFlagProvided);

  // The environment beats the default (taken untrimmed); a blank value does not.
  EXPECT_EQ(
      ParseWith({"q"}, {{"QUORVANTIS_SERVER_URL", " https://env.example "}}).config().ServerURL,
      " https://env.example ");
  // Blank means unset here, although the value above kept its surrounding spaces: trimming decides
  // whether the variable counts, not what is stored.
  EXPECT_EQ(ParseWith({"q"}, {{"QUORVANTIS_SERVER_URL", "  "}}).config().ServerURL,
            qc::DefaultServerURL());
  // The order is option, environment, built-in default. The provided flag records that the option
  // was given, which the URL alone would not reveal.
  ParseRun flag = ParseWith({"q", "--server", "https://flag.example"},
                            {{"QUORVANTIS_SERVER_URL", "https://env.example"}});
  EXPECT_EQ(flag.config().ServerURL, "https://flag.example");
  EXPECT_TRUE(flag.config().ServerFlagProvided);
}

TEST(Parse, SetDefaultServerURLIgnoresBlank) {
  // The default URL is shared by the whole process, so it is remembered here and put back at the
  // end; otherwise tests that run later would see the example address.
  const std::string before = qc::DefaultServerURL();
  qc::SetDefaultServerURL("  \t");
  EXPECT_EQ(qc::DefaultServerURL(), before);
  qc::SetDefaultServerURL(" https://built.example ");
  EXPECT_EQ(qc::DefaultServerURL(), " https://built.example ");
  // The default is looked up when parsing runs, so a change made after start-up still takes
  // effect.
  EXPECT_EQ(ParseWith({"q"}).config().ServerURL, " https://built.example ");
  // The checks above are EXPECT, which carry on after a failure, so this restore is reached even
  // when one of them fails.
  qc::SetDefaultServerURL(before);
}

// Each row pairs an argument list and an environment with a check on the finished record. Besides
// the plain values it covers the edges: the largest backoff saturates at the longest duration
// instead of overflowing, a repeated option keeps its last value, the positional word "version"
// leaves the target alone, and an explicitly empty `-local` is kept as empty.
TEST(Parse, OptionValuesDurationsAndPorts) {
  struct Case {
    Args args;
    Env env;
    std::function<void(const qc::Config&)> check;
  };
  // The watch interval has a floor of one second: 200ms and -5s both become 1s, while 1.5s stays
  // as it is. For the ports the environment beats the option, so 9443 replaces 7000, but only if
  // the trimmed text is a decimal number usable as a port. 70000, "abc", "0x20" and "+-9443" are
  // ignored and the option's 7000 remains; a single leading plus is accepted.
  const Case cases[] = {
      {{"q", "--ping-interval=5s"}, {}, [](auto& c) { EXPECT_EQ(c.PingInterval, 5s); }},
      {{"q", "-ping-interval", "5s"}, {}, [](auto& c) { EXPECT_EQ(c.PingInterval, 5s); }},
      {{"q", "-watch-interval", "200ms"}, {}, [](auto& c) { EXPECT_EQ(c.WatchInterval, 1s); }},
      {{"q", "-watch-interval=-5s"}, {}, [](auto& c) { EXPECT_EQ(c.WatchInterval, 1s); }},
      {{"q", "-watch-interval=1.5s"}, {}, [](auto& c) { EXPECT_EQ(c.WatchInterval, 1500ms); }},
      {{"q", "-smux-keepalive-timeout", "2h45m"},
       {},
       [](auto& c) { EXPECT_EQ(c.SmuxTimeout, 2h + 45min); }},
      {{"q", "-backoff-initial", "0x10", "-backoff-max=0o17"},
       {},
       [](auto& c) {
         // Backoff values use the integer option syntax and count seconds: 0x10 gives 16s and the
         // octal 0o17 gives 15s.
         EXPECT_EQ(c.BackoffInitial, 16s);
         EXPECT_EQ(c.BackoffMax, 15s);
         // The data plane gets them.
         EXPECT_EQ(c.GetRuntimeSettings().BackoffInitial, 16s);
         EXPECT_EQ(c.GetRuntimeSettings().BackoffMax, 15s);
       }},
      {{"q", "-backoff-max=9223372036854775807"},
       {},
       [](auto& c) { EXPECT_EQ(c.BackoffMax, qc::Duration::max()); }},
      {{"q", "-quic-port", "7000"},
       {{"QUORVANTIS_QUIC_PORT", "9443"}},
       [](auto& c) { EXPECT_EQ(c.QUICPort, 9443); }},
      {{"q", "-quic-port", "7000"},
       {{"QUORVANTIS_QUIC_PORT", "70000"}},
       [](auto& c) { EXPECT_EQ(c.QUICPort, 7000); }},
      {{"q", "-quic-port", "7000"},
       {{"QUORVANTIS_QUIC_PORT", "abc"}},
       [](auto& c) { EXPECT_EQ(c.QUICPort, 7000); }},
      {{"q", "-quic-port", "7000"},
       {{"QUORVANTIS_QUIC_PORT", "0x20"}},
       [](auto& c) { EXPECT_EQ(c.QUICPort, 7000); }},
      {{"q", "-quic-port", "7000"},
       {{"QUORVANTIS_QUIC_PORT", "+9443"}},
       [](auto& c) { EXPECT_EQ(c.QUICPort, 9443); }},
      {{"q", "-quic-port", "7000"},
       {{"QUORVANTIS_QUIC_PORT", "+-9443"}},
       [](auto& c) { EXPECT_EQ(c.QUICPort, 7000); }},
      {{"q"}, {{"QUORVANTIS_DTLS_PORT", " 4443\n"}}, [](auto& c) { EXPECT_EQ(c.DTLSPort, 4443); }},
      {{"q", "-dtls-port=-5"},
       {{"QUORVANTIS_DTLS_PORT", "0"}},
       [](auto& c) {
         // The 0 from the environment is ignored, so the record keeps the option's -5. Only the
         // view's text turns a non-positive port into the default.
         EXPECT_EQ(c.DTLSPort, -5);
         EXPECT_EQ(c.GetRuntimeSettings().DTLSPortString(), "443");
       }},
      {{"q", "-protocol", "TCP"}, {}, [](auto& c) { EXPECT_EQ(c.Protocol, "tcp"); }},
      {{"q", "-protocol", " Udp "}, {}, [](auto& c) { EXPECT_EQ(c.Protocol, "udp"); }},
      {{"q", "-watch=false"}, {}, [](auto& c) { EXPECT_FALSE(c.WatchWS); }},
      {{"q", "-watch", "-encrypt=T"},
       {},
       [](auto& c) {
         EXPECT_TRUE(c.WatchWS);
         EXPECT_TRUE(c.Encrypt);
       }},
      {{"q", "-user", "a", "-user", "b"}, {}, [](auto& c) { EXPECT_EQ(c.UserID, "b"); }},
      // Positional arguments never override options, wherever they appear.
      {{"q", "http", "3000", "--watch"},
       {},
       [](auto& c) {
         EXPECT_TRUE(c.WatchWS);
         EXPECT_EQ(c.TargetAddr, "127.0.0.1:3000");
       }},
      {{"q", "http", "3000", "--local", "127.0.0.1:9"},
       {},
       [](auto& c) { EXPECT_EQ(c.TargetAddr, "127.0.0.1:9"); }},
      {{"q", "udp", "9000", "-protocol=tcp"},
       {},
       [](auto& c) {
         // The two positionals are weighed separately: the option overrides "udp", while the
         // address 9000 is still taken from its positional.
         EXPECT_EQ(c.Protocol, "tcp");
         EXPECT_EQ(c.TargetAddr, "127.0.0.1:9000");
       }},
      {{"q", "-watch", "version"}, {}, [](auto& c) { EXPECT_EQ(c.TargetAddr, "localhost:3000"); }},
      {{"q", "-local", ""}, {}, [](auto& c) { EXPECT_EQ(c.TargetAddr, ""); }},
  };
  for (const Case& c : cases) {
    ParseRun run = ParseWith(c.args, c.env);
    // Must come before the check, since asking a failed run for its record throws.
    ASSERT_TRUE(run.outcome.ok()) << ::testing::PrintToString(c.args) << ": " << run.error();
    // The checks are lambdas in a table, so their own failure lines do not tell which row was
    // running; the trace adds the arguments.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(run.config());
  }
}

// These failures come back as plain errors, without the usage text or the exit status that faults
// in the option syntax produce. An empty duration given as `-smux-keepalive-interval=` is an error
// too, not a request for the default.
TEST(Parse, ReturnedErrors) {
  struct Case {
    Args args;
    std::string error;
  };
  // Two positionals are the limit and their order is fixed, so "8080 http" gets a message of its
  // own. The list with "--" is refused as having too many positionals although only two words
  // follow the dashes.
  const Case cases[] = {
      {{"q", "-ping-interval", "5"},
       R"(invalid --ping-interval: time: missing unit in duration "5")"},
      {{"q", "-ping-timeout=x"}, R"(invalid --ping-timeout: time: invalid duration "x")"},
      {{"q", "-smux-keepalive-interval="},
       R"(invalid --smux-keepalive-interval: time: invalid duration "")"},
      {{"q", "-smux-keepalive-timeout=1d"},
       R"(invalid --smux-keepalive-timeout: time: unknown unit "d" in duration "1d")"},
      {{"q", "-watch-interval=1"},
       R"(invalid --watch-interval: time: missing unit in duration "1")"},
      // The first bad duration in the fixed order is reported.
      {{"q", "-watch-interval=1", "-ping-timeout=2"},
       R"(invalid --ping-timeout: time: missing unit in duration "2")"},
      {{"q", "8080", "http"},
       "invalid argument order: protocol must come before address (e.g. http 8080); or use "
       "-protocol and -local"},
      {{"q", "http", "3000", "extra"},
       "too many positional arguments: at most 2 allowed (protocol and address); supported "
       "protocols: http, https, tcp, udp; use -protocol / -local for explicit values"},
      {{"q", "--", "http", "3000"},
       "too many positional arguments: at most 2 allowed (protocol and address); supported "
       "protocols: http, https, tcp, udp; use -protocol / -local for explicit values"},
  };
  for (const Case& c : cases) {
    ParseRun run = ParseWith(c.args);
    EXPECT_EQ(run.error(), c.error) << ::testing::PrintToString(c.args);
  }
}

// Help exits with status 0 and a fault in an option with status 2. Options are also found behind
// positionals, as in "3000 --help", because the argument list is reordered before the options are
// parsed.
TEST(Parse, ParserExitsWithUsage) {
  struct Case {
    Args args;
    int status;
    std::string first_line;
  };
  // The last two rows show the dash rewrite, which removes one dash: "---x" becomes the
  // well-formed but unknown "--x", while "----x" still has three left and is a syntax error.
  const Case cases[] = {
      {{"q", "-h"}, 0, "Usage of q:"},
      {{"q", "--help"}, 0, "Usage of q:"},
      {{"q", "3000", "--help"}, 0, "Usage of q:"},
      {{"q", "-watch=maybe"}, 2, R"(invalid boolean value "maybe" for -watch: parse error)"},
      {{"q", "http", "--version"}, 2, "flag provided but not defined: -version"},
      {{"q", "-local"}, 2, "flag needs an argument: -local"},
      {{"q", "-quic-port", "x"}, 2, R"(invalid value "x" for flag -quic-port: parse error)"},
      {{"q", "-backoff-max=1_0"}, 2, R"(invalid value "1_0" for flag -backoff-max: parse error)"},
      {{"q", "---x"}, 2, "flag provided but not defined: -x"},  // rewritten to "--x"
      {{"q", "----x"}, 2, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    ParseRun run = ParseWith(c.args);
    const qc::ParserExit* exit = run.exit();
    // An assertion, because the lines below dereference the pointer, which is null when the parse
    // gave a record or an error.
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.first_line);
    if (c.status == 2) {
      // After the error line comes the whole listing, recognised by its heading and its first
      // entry in name order.
      EXPECT_NE(exit->text.find("\nUsage of q:\n  -allow-insecure-http\n"), std::string::npos);
    }
  }
}

TEST(Parse, HelpListsAllOptionsInNameOrderWithServerInForce) {
  ParseRun run = ParseWith({"prog", "-h"}, {{"QUORVANTIS_SERVER_URL", "https://env.example"}});
  ASSERT_NE(run.exit(), nullptr);
  const std::string& text = run.exit()->text;
  std::vector<std::string> names;
  // Each entry starts with a line break, two spaces and a dash. Help lines are indented by four
  // spaces and a tab, so they never match.
  for (std::size_t pos = text.find("\n  -"); pos != std::string::npos;
       pos = text.find("\n  -", pos + 1)) {
    // The four matched characters are skipped to reach the name, which ends at the space before a
    // type word or, for a switch, at the line break. For "-dp string" this yields "dp".
    std::size_t end = text.find_first_of(" \n", pos + 4);
    names.push_back(text.substr(pos + 4, end - pos - 4));
  }
  // Has to agree with the number of entries in the option table.
  EXPECT_EQ(names.size(), 35u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The address shown as the default is the one in force, so the environment's value replaces the
  // built-in one in the help text.
  EXPECT_NE(text.find("  -server string\n    \tServer URL (default \"https://env.example\")\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("  -quic-port int\n    \tServer QUIC port for UDP data-plane (default 8443)\n"),
      std::string::npos);
  EXPECT_NE(text.find("  -ping-interval string\n    \tWebSocket ping interval (default \"30s\")\n"),
            std::string::npos);
  EXPECT_NE(text.find("  -watch\n    \tWatch tunnel updates over WebSocket (runs until closed)\n"),
            std::string::npos);
  // An empty default is left out, so the help line ends without a "(default ...)" part.
  EXPECT_NE(text.find("  -login string\n    \tLogin for server authentication\n"),
            std::string::npos);
}

// The whole listing, byte for byte: every help text and every default the
// record gives, in the layout of the parser.
TEST(Parse, UsageListingWhole) {
  ParseRun run = ParseWith({"prog", "-h"}, {{"QUORVANTIS_SERVER_URL", "https://env.example"}});
  ASSERT_NE(run.exit(), nullptr);
  // The heading uses the first argument as program name. Any change to a help text, a default or
  // an option name must be repeated here. Durations appear in the record's own option form, which
  // is why the keepalive timeout reads "60s".
  EXPECT_EQ(
      run.exit()->text,
      "Usage of prog:\n"
      "  -allow-insecure-http\n"
      "    \tAllow non-local HTTP server URL (unsafe)\n"
      "  -backoff-initial int\n"
      "    \tInitial reconnect backoff seconds (default 1)\n"
      "  -backoff-max int\n"
      "    \tMax reconnect backoff seconds (default 30)\n"
      "  -dp string\n"
      "    \tData-plane transport (ws|quic|dtls) (default \"ws\")\n"
      "  -dp-auth-secret string\n"
      "    \tSecret for computing data-plane auth token (HMAC-SHA256 over tunnel_id)\n"
      "  -dp-auth-secret-file string\n"
      "    \tRead data-plane auth secret from file\n"
      "  -dp-auth-secret-stdin\n"
      "    \tRead data-plane auth secret from stdin\n"
      "  -dp-auth-token string\n"
      "    \tPrecomputed data-plane auth token (hex)\n"
      "  -dp-auth-token-file string\n"
      "    \tRead data-plane auth token from file\n"
      "  -dp-auth-token-stdin\n"
      "    \tRead data-plane auth token from stdin\n"
      "  -dtls-port int\n"
      "    \tServer DTLS port for UDP data-plane (default 443)\n"
      "  -encrypt\n"
      "    \tEnable client-side stream encryption (PSK)\n"
      "  -local string\n"
      "    \tTarget address to tunnel (default \"localhost:3000\")\n"
      "  -login string\n"
      "    \tLogin for server authentication\n"
      "  -pass string\n"
      "    \tPassword for server authentication\n"
      "  -pass-file string\n"
      "    \tRead password from file\n"
      "  -pass-stdin\n"
      "    \tRead password from stdin\n"
      "  -ping-interval string\n"
      "    \tWebSocket ping interval (default \"30s\")\n"
      "  -ping-timeout string\n"
      "    \tWebSocket ping write deadline (default \"10s\")\n"
      "  -protocol string\n"
      "    \tProtocol (http, https, tcp) (default \"http\")\n"
      "  -psk string\n"
      "    \tPre-shared key for encryption\n"
      "  -psk-file string\n"
      "    \tRead PSK from file\n"
      "  -psk-stdin\n"
      "    \tRead PSK from stdin\n"
      "  -quic-port int\n"
      "    \tServer QUIC port for UDP data-plane (default 8443)\n"
      "  -server string\n"
      "    \tServer URL (default \"https://env.example\")\n"
      "  -smux-keepalive-interval string\n"
      "    \tsmux keepalive interval (default \"25s\")\n"
      "  -smux-keepalive-timeout string\n"
      "    \tsmux keepalive timeout (default \"60s\")\n"
      "  -token string\n"
      "    \tBearer JWT to authorize API calls\n"
      "  -token-file string\n"
      "    \tRead bearer token from file\n"
      "  -token-stdin\n"
      "    \tRead bearer token from stdin\n"
      "  -udp-dst string\n"
      "    \tAdvanced reverse UDP mode: server-side UDP destination (e.g. 127.0.0.1:53); requires "
      "-udp-listen\n"
      "  -udp-listen string\n"
      "    \tAdvanced reverse UDP mode: local UDP listen address (e.g. :5353); requires -udp-dst\n"
      "  -user string\n"
      "    \tUser ID (default \"default\")\n"
      "  -watch\n"
      "    \tWatch tunnel updates over WebSocket (runs until closed)\n"
      "  -watch-interval string\n"
      "    \tHTTP poll interval after WS subscription (fallback monitoring) (default \"10s\")\n");
}

// The sources rank as option, file, standard input, environment, and the first that applies wins.
// Whatever wins is trimmed: " from-stdin\r\n" is stored as "from-stdin".
TEST(Parse, SecretPrecedence) {
  TempDir dir;
  const std::string pass_file = dir.write("pass.txt", "from-file\n");
  struct Case {
    Args args;
    Env env;
    std::optional<std::string> stdin_data;
    std::string want;
    // How often standard input may be read. It must stay untouched when a stronger source has
    // already supplied the secret, and also when the switch was not given, since reading it would
    // consume input or wait for it.
    int stdin_reads;
  };
  const Case cases[] = {
      {{"q", "-login", "u", "-pass", "opt"}, {{"QUORVANTIS_PASSWORD", "env"}}, "in", "opt", 0},
      {{"q", "-pass-file", pass_file, "-pass-stdin"},
       {{"QUORVANTIS_PASSWORD", "env"}},
       "in",
       "from-file",
       0},
      {{"q", "-pass-stdin"}, {{"QUORVANTIS_PASSWORD", "env"}}, " from-stdin\r\n", "from-stdin", 1},
      {{"q"}, {{"QUORVANTIS_PASSWORD", "  env  "}}, "in", "env", 0},
      {{"q"}, {}, "in", "", 0},
      // A blank option value counts as not given.
      {{"q", "-pass="}, {{"QUORVANTIS_PASSWORD", "env"}}, std::nullopt, "env", 0},
  };
  for (const Case& c : cases) {
    ParseRun run = ParseWith(c.args, c.env, c.stdin_data);
    ASSERT_TRUE(run.outcome.ok()) << run.error();
    EXPECT_EQ(run.config().Password, c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.stdin_reads, c.stdin_reads) << ::testing::PrintToString(c.args);
  }

  // Each row has its own file, switch and variable.
  ParseRun all = ParseWith({"q", "-psk", "p", "-psk-stdin", "-token-file", dir.write("t", " tok ")},
                           {{"QUORVANTIS_DP_AUTH_TOKEN", "dpt"},
                            {"QUORVANTIS_DP_AUTH_SECRET", "dps"},
                            {"QUORVANTIS_PSK", "envpsk"}},
                           std::nullopt);
  ASSERT_TRUE(all.outcome.ok()) << all.error();
  EXPECT_EQ(all.stdin_reads, 0);  // psk came from the option
  // The option wins over both the switch and the variable. Standard input has no data in this run,
  // so an attempt to read it would also have failed the parse.
  EXPECT_EQ(all.config().PSK, "p");
  EXPECT_EQ(all.config().Token, "tok");
  EXPECT_EQ(all.config().DPAuthToken, "dpt");
  EXPECT_EQ(all.config().DPAuthSecret, "dps");
}

TEST(Parse, SecretSourceErrors) {
  TempDir dir;
  // Fixes the limit for files at 65536 characters of secret: trailing whitespace beyond that is
  // tolerated here, while the next file is one character longer and refused.
  const std::string max_ok = dir.write("max", std::string(65536, 'k') + " \n\t ");
  const std::string too_big = dir.write("big", std::string(65537, 'k'));
  const std::string blank = dir.write("blank", " \n ");
  // A folder rather than a file: its error must come from the read step, not from opening it.
  std::filesystem::create_directory(dir.file("adir"));
  struct Case {
    Args args;
    std::optional<std::string> stdin_data;
    std::string error;  // empty: accepted
  };
  // Two stdin switches conflict even if an option already supplies one of the secrets, as the
  // first row shows. The message lists them in a fixed order, not as typed: secret, psk, pass
  // comes back as pass, psk, dp-auth-secret. Standard input is measured before trimming, so one
  // "k" followed by 65536 spaces is too large although a single character would remain.
  const Case cases[] = {
      {{"q", "-token-stdin", "-pass-stdin", "-token", "t"},
       "x",
       "only one --*-stdin option can be used at a time: token, pass"},
      {{"q", "-dp-auth-secret-stdin", "-psk-stdin", "-pass-stdin"},
       "x",
       "only one --*-stdin option can be used at a time: pass, psk, dp-auth-secret"},
      {{"q", "-psk-file", max_ok}, std::nullopt, ""},
      {{"q", "-psk-file", too_big}, std::nullopt, "secret file is too large"},
      {{"q", "-psk-file", blank}, std::nullopt, "secret file is empty"},
      {{"q", "-psk-file", dir.file("missing")},
       std::nullopt,
       "read secret file: open " + dir.file("missing") + ": no such file or directory"},
      {{"q", "-psk-file", dir.file("adir")},
       std::nullopt,
       "read secret file: read " + dir.file("adir") + ": is a directory"},
      {{"q", "-dp-auth-token-stdin"}, std::string(65536, 'k'), ""},
      {{"q", "-dp-auth-token-stdin"},
       "k" + std::string(65536, ' '),
       "dp-auth-token from stdin is too large"},
      {{"q", "-token-stdin"}, " \n", "token from stdin is empty"},
      {{"q", "-token-stdin"}, "", "token from stdin is empty"},
      {{"q", "-pass-stdin"},
       std::nullopt,
       "read pass from stdin: read /dev/stdin: bad file descriptor"},
  };
  for (const Case& c : cases) {
    ParseRun run = ParseWith(c.args, {}, c.stdin_data);
    if (c.error.empty()) {
      EXPECT_TRUE(run.outcome.ok()) << ::testing::PrintToString(c.args) << run.error();
    } else {
      // When the parse wrongly succeeds, the placeholder text appears here in place of the
      // message.
      EXPECT_EQ(run.error(), c.error);
    }
  }
}

// Compares the argument list after the parse. Options have moved before the positionals, double
// dashes have become single, and secret values are emptied while their argument slots stay.
TEST(Parse, SecretValuesBlankedInArgumentList) {
  struct Case {
    Args args, want;
  };
  // In the third row "3000" moves from second place to the end, "t" becomes an empty argument, and
  // "--psk=k" style values lose only the part after the equals sign. A path given to `-pass-file`
  // is not a secret itself and stays.
  const Case cases[] = {
      {{"q", "-pass", "pw", "3000"}, {"q", "-pass", "", "3000"}},
      {{"q", "--pass=pw"}, {"q", "-pass="}},
      {{"q", "3000", "--token", "t", "-psk=k", "--dp-auth-token", "d", "-dp-auth-secret=s"},
       {"q", "-token", "", "-psk=", "-dp-auth-token", "", "-dp-auth-secret=", "3000"}},
      // A value that begins with a dash stays (the rewrite cannot tell it from an option).
      {{"q", "-pass", "-secret"}, {"q", "-pass", "-secret"}},
      {{"q", "-login", "u", "-pass-file", "/x"}, {"q", "-login", "u", "-pass-file", "/x"}},
  };
  for (const Case& c : cases) {
    ParseRun run = ParseWith(c.args, {}, "unused");
    // Only the list is compared, not the outcome, so the path "/x" in the last row does not have
    // to exist.
    EXPECT_EQ(run.args, c.want);
  }
  ParseRun run = ParseWith({"q", "-login", "u", "-pass", "-secret"});
  ASSERT_TRUE(run.outcome.ok());
  // The value with the leading dash is still taken as the password; the rewrite and the option
  // parser treat it independently.
  EXPECT_EQ(run.config().Password, "-secret");
  EXPECT_TRUE(run.config().PasswordFlagProvided);
  EXPECT_TRUE(run.config().LoginFlagProvided);
}

// The spans let a caller find the secrets in its own, unmodified argument list, so their indexes
// must refer to the order before the rewrite and not to the reordered copy.
TEST(Parse, SecretSpansPointIntoTheArgumentsAsGiven) {
  const Args given = {"q",     "3000", "--pass",          "--pw", "-token=tk", "--psk=pk",
                      "-user", "u",    "-dp-auth-secret", "ds"};
  // Passed as a copy, so `given` keeps the original order and spelling that the spans refer to.
  ParseRun run = ParseWith(given);
  ASSERT_TRUE(run.outcome.ok()) << run.error();
  std::vector<std::string> located;
  for (const qc::ArgSpan& span : run.outcome.secret_values) {
    // Cuts from the span's offset to the end of the argument: offset 7 in "-token=tk" leaves "tk",
    // and offset 6 in "--psk=pk" leaves "pk". The value of `-user` is no secret and gets no span.
    located.push_back(given[span.index].substr(span.offset));
  }
  // A value of its own argument is covered whole ("--pw" was read as "-pw").
  EXPECT_EQ(located, (std::vector<std::string>{"--pw", "tk", "pk", "ds"}));
  // The stored password has one dash less, because the rewrite shortened the value along with the
  // options.
  EXPECT_EQ(run.config().Password, "-pw");
}

// The token in the agent file is a last resort. It is used only when neither a token source nor a
// login is given, and the record then notes where it came from.
TEST(Parse, SavedAgentToken) {
  TempDir dir;
  const std::string file =
      dir.write("quorvantis.yml", "version: 3\nagent:\n    authtoken: saved\n");
  const Env env = {{"QUORVANTIS_CONFIG", file}};

  ParseRun saved = ParseWith({"q"}, env);
  EXPECT_EQ(saved.config().Token, "saved");
  EXPECT_TRUE(saved.config().TokenFromConfigFile);
  EXPECT_EQ(saved.warnings, "");

  ParseRun env_token = ParseWith({"q"}, {{"QUORVANTIS_CONFIG", file}, {"QUORVANTIS_TOKEN", "e"}});
  EXPECT_EQ(env_token.config().Token, "e");
  // The file is still present and readable, so this shows that the marker follows the token
  // actually used and not the mere existence of a saved one.
  EXPECT_FALSE(env_token.config().TokenFromConfigFile);

  ParseRun login = ParseWith({"q", "-login", "u", "-pass", "p"}, env);
  // A complete login suppresses the saved token entirely, and the user is told so through the
  // warning callback, since the file would otherwise be ignored silently.
  EXPECT_EQ(login.config().Token, "");
  EXPECT_FALSE(login.config().TokenFromConfigFile);
  EXPECT_EQ(login.warnings,
            "⚠️  quorvantis.yml authtoken ignored; using --login credentials\n");

  // A login without a password neither uses the token nor warns (validation refuses it).
  ParseRun no_pass = ParseWith({"q", "-login", "u"}, env);
  EXPECT_EQ(no_pass.config().Token, "");
  EXPECT_EQ(no_pass.warnings, "");

  // Base folder from LOCALAPPDATA.
  dir.write("base/quorvantis/quorvantis.yml", "agent:\n  authtoken: ' fromlocal '\n");
  ParseRun local = ParseWith({"q"}, {{"LOCALAPPDATA", dir.file("base")}});
  // This file has no version line and its token is padded with spaces; it is used all the same,
  // after trimming.
  EXPECT_EQ(local.config().Token, "fromlocal");

  // An unusable file is no error: there is simply no saved token.
  ParseRun broken = ParseWith({"q"}, {{"QUORVANTIS_CONFIG", dir.write("bad.yml", "version: [")}});
  // Must succeed: a damaged file should not stop a run that may not need the saved token at all.
  ASSERT_TRUE(broken.outcome.ok());
  EXPECT_EQ(broken.config().Token, "");
}
