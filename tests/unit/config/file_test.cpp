/*
 * Checks how the agent's YAML file is located, loaded, validated and saved, and how a token is
 * fetched from it in one call. Most tests run a table of cases, with the environment supplied as a
 * map and the files kept in a temporary folder. Loading rejects wrong syntax or types, while
 * validation judges version and token afterwards. Saving goes through a `.tmp` file beside the
 * target, so several checks look for that name or block it.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/file.hpp"
#include "support/strings.hpp"
#include "test_env.hpp"

namespace qc = quorvantis::config;
namespace qs = quorvantis::support;
using qc::testing::ReadAll;
using qc::testing::TableEnv;
using qc::testing::TempDir;

#ifndef _WIN32
namespace {
// Masks off the file type bits, so the result compares directly with a value such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
}  // namespace
#endif

// The order on POSIX is QUORVANTIS_CONFIG, LOCALAPPDATA, XDG_CONFIG_HOME, then `.config` under
// HOME. The first two are trimmed, and a blank one counts as unset. A relative XDG_CONFIG_HOME is
// passed over: with "relative" and HOME "/home/u" the path lies under /home/u/.config. When no
// source is usable, the error names LOCALAPPDATA on every platform.
TEST(DefaultConfigPath, Sources) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "!" + message for an error
  };
  const Case cases[] = {
#ifdef _WIN32
      // Windows names the folder itself: no fallback without LOCALAPPDATA.
      {{{"QUORVANTIS_CONFIG", "  C:\\x\\q.yml \n"}, {"LOCALAPPDATA", "C:\\ignored"}},
       "C:\\x\\q.yml"},
      {{{"LOCALAPPDATA", " C:\\la "}}, "C:\\la\\quorvantis\\quorvantis.yml"},
      {{{"LOCALAPPDATA", "C:\\la\\"}}, "C:\\la\\quorvantis\\quorvantis.yml"},
      {{{"LOCALAPPDATA", "C:/la/"}}, "C:/la/quorvantis\\quorvantis.yml"},
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "!LOCALAPPDATA is not set"},
#else
      {{{"QUORVANTIS_CONFIG", "  /x/q.yml \n"}, {"LOCALAPPDATA", "/ignored"}}, "/x/q.yml"},
      {{{"QUORVANTIS_CONFIG", " "}, {"LOCALAPPDATA", " /la "}}, "/la/quorvantis/quorvantis.yml"},
      {{{"LOCALAPPDATA", "/la/"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/la/quorvantis/quorvantis.yml"},
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/quorvantis/quorvantis.yml"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}},
       "/home/u/.config/quorvantis/quorvantis.yml"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/quorvantis/quorvantis.yml"},
#endif
      {{{"LOCALAPPDATA", " "}, {"HOME", ""}}, "!LOCALAPPDATA is not set"},
      {{}, "!LOCALAPPDATA is not set"},
  };
  for (const Case& c : cases) {
    auto path = qc::DefaultConfigPath(TableEnv(c.env));
    // The "!" is only this table's marker for an expected error, so it is cut off before the
    // messages are compared.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().message();
      EXPECT_EQ(*path, c.want);
    }
  }
}

// A case fails in at most one of two stages. A quoted "3" as version is a type error and stops the
// load, while a plain 2 loads and is refused by validation. Empty content loads with version 0,
// and the version is checked before the token, so that case reports the version although the token
// is missing too.
TEST(AgentFile, LoadAndValidate) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string load_error;      // prefix of the load error; empty: loads
    std::string validate_error;  // empty: valid
  };
  const Case cases[] = {
      {"version: 3\nagent:\n    authtoken: abc\n", "", ""},
      {"version: 3\nother: 1\nagent:\n  authtoken: abc\n  region: eu\n", "", ""},
      {"version: 0x3\nagent: {authtoken: \"abc\"}\n", "", ""},
      {"", "", "config version must be 3 (got 0)"},
      {"version: 2\nagent:\n  authtoken: abc\n", "", "config version must be 3 (got 2)"},
      {"version: 3\n", "", "agent.authtoken is required"},
      {"version: 3\nagent:\n  authtoken: '   '\n", "", "agent.authtoken is required"},
      {"version: 3\nagent:\n  authtoken: 12345\n", "", ""},  // any scalar reads as text
      {"version: three\n", "parse config: ", ""},
      {"version: [3]\n", "parse config: ", ""},
      {"version: \"3\"\nagent:\n  authtoken: abc\n", "parse config: ", ""},
      {"version: !!str 3\nagent:\n  authtoken: abc\n", "parse config: ", ""},
      {"version: !!int 3\nagent:\n  authtoken: abc\n", "", ""},
      {"agent: text\n", "parse config: ", ""},
      {"agent:\n  authtoken: [a]\n", "parse config: ", ""},
      {"- a\n- b\n", "parse config: ", ""},
      {"just text", "parse config: ", ""},
      {"version: [\n", "parse config: ", ""},
      {"\t\x01{{{", "parse config: ", ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("c.yml", c.content);
    auto loaded = qc::LoadFileConfig(path);
    if (!c.load_error.empty()) {
      ASSERT_FALSE(loaded.has_value()) << c.content;
      // Only the prefix is compared, because the rest of the message depends on the particular
      // parse failure.
      EXPECT_TRUE(loaded.error().message().starts_with(c.load_error)) << loaded.error().message();
      // A failed load holds no value, so there is nothing to hand to the validation below.
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << c.content << ": " << loaded.error().message();
    auto valid = qc::ValidateFileConfig(&*loaded);
    if (c.validate_error.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.content << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.content;
      EXPECT_EQ(valid.error().message(), c.validate_error);
    }
  }
  // The configuration is passed by pointer, and null must give an error instead of being
  // dereferenced.
  EXPECT_EQ(qc::ValidateFileConfig(nullptr).error().message(), "config is nil");
  auto missing = qc::LoadFileConfig(dir.file("none.yml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("none.yml") + ": no such file or directory");
}

// The first save creates the missing parent folders, trims the token, and writes version 3 because
// there is no older file to take a version from.
TEST(AgentFile, SaveWritesLayoutAndPermissions) {
  TempDir dir;
  const std::string path = dir.file("a/b/quorvantis/quorvantis.yml");
  ASSERT_TRUE(qc::SaveAuthtoken(path, "  tok-123 \n"));
  EXPECT_EQ(ReadAll(path), "version: 3\nagent:\n    authtoken: tok-123\n");
#ifndef _WIN32  // no permission bits on Windows
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.file("a/b/quorvantis")), 0700u);
  // The mode holds for each folder the save had to create, so the topmost new one is checked as
  // well as the innermost.
  EXPECT_EQ(ModeOf(dir.file("a")), 0700u);
#endif
  // The temporary file must be gone once it has been renamed onto the target.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AgentFile, SaveQuotesOnlyWhereNeededAndRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("q.yml");
  struct Case {
    std::string token, line;
  };
  // A token is quoted when a YAML reader could take the plain text for something other than that
  // string: a number, boolean, null, date or piece of syntax. Near misses stay plain. "1:30" can
  // be read as a base-60 number and is quoted, but "12:99" cannot, as 99 is above 59; "1e" has no
  // exponent digits, and G is not a hex digit in "0x1G".
  const Case cases[] = {
      {"abc.DEF_ghi-123", "abc.DEF_ghi-123"},
      {"2fa9c0ffee", "2fa9c0ffee"},
      {"12345", "\"12345\""},
      {"0x1F", "\"0x1F\""},
      {"1.5e3", "\"1.5e3\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"a: b", "\"a: b\""},
      {"#x", "\"#x\""},
      {"'quoted'", "\"'quoted'\""},
      {"0b101", "\"0b101\""},
      {"-.inf", "\"-.inf\""},
      {".5", "\".5\""},
      {"1_000", "\"1_000\""},
      {"1:30", "\"1:30\""},
      {"12:99", "12:99"},
      {"1e", "1e"},
      {"e5", "e5"},
      {"0x1G", "0x1G"},
      {"2024-1-2T10:00", "\"2024-1-2T10:00\""},
      // Found by fuzzing: unquoted, a reader takes control characters for
      // line breaks and the token read back lost or changed them.
      {"a\rb", "\"a\\rb\""},
      {"a\tb\x01"
       "c",
       "\"a\\tb\\x01c\""},
      {std::string(200000, '7'), "\"" + std::string(200000, '7') + "\""},
  };
  // All cases share one path, so from the second on each save also replaces the file left by the
  // one before.
  for (const Case& c : cases) {
    ASSERT_TRUE(qc::SaveAuthtoken(path, c.token)) << c.token;
    EXPECT_EQ(ReadAll(path), "version: 3\nagent:\n    authtoken: " + c.line + "\n");
    auto loaded = qc::LoadFileConfig(path);
    ASSERT_TRUE(loaded.has_value());
    // The exact text above checks the quoting; reading it back checks that the quoting preserves
    // the token.
    EXPECT_EQ(loaded->Agent.Authtoken, c.token);
  }
}

// Found by fuzzing: the YAML emitter writes bytes that are not UTF-8 as
// U+FFFD, so such a token was saved as another token, without a word.
TEST(AgentFile, TokenThatIsNotUTF8IsRefusedNotChanged) {
  TempDir dir;
  const std::string path = dir.file("q.yml");
  // The literals are split because a hex escape in C++ takes in every hex digit that follows:
  // "\x1e" directly before "f" would be read as a single, longer escape.
  for (const std::string token : {"\xff\xff\"abc.de\x1e"
                                  "f\"",
                                  "abc\xc0\xaf"
                                  "def",
                                  "\xed\xa0\x80x"}) {
    auto saved = qc::SaveAuthtoken(path, token);
    ASSERT_FALSE(saved.has_value()) << qs::Quote(token);
    EXPECT_NE(saved.error().message().find("authtoken is not valid UTF-8"), std::string::npos)
        << saved.error().message();
  }
  // The counterpart to the refusals: a control byte alone is no reason to refuse a token, as long
  // as the text is valid UTF-8.
  ASSERT_TRUE(qc::SaveAuthtoken(path,
                                "tök\x1e"
                                "en"));  // valid UTF-8 with a control byte
  auto loaded = qc::LoadFileConfig(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Agent.Authtoken,
            "tök\x1e"
            "en");
}

// A save rebuilds the file and carries over only the version. Other keys such as `extra` are
// dropped, version 7 is kept although validation would refuse it, and an empty or unparsable file
// is replaced by a fresh version 3 layout instead of causing an error.
TEST(AgentFile, SaveOverExistingFiles) {
  TempDir dir;
  const std::string path = dir.file("q.yml");
  struct Case {
    std::string old_content, want;
  };
  const Case cases[] = {
      {"version: 3\nagent:\n  authtoken: old\nextra: keep?\n",
       "version: 3\nagent:\n    authtoken: new\n"},
      {"version: 7\nagent:\n  authtoken: old\n", "version: 7\nagent:\n    authtoken: new\n"},
      {"", "version: 3\nagent:\n    authtoken: new\n"},
      {"this: [is not yaml", "version: 3\nagent:\n    authtoken: new\n"},
  };
  for (const Case& c : cases) {
    dir.write("q.yml", c.old_content);
    ASSERT_TRUE(qc::SaveAuthtoken(path, "new"));
    EXPECT_EQ(ReadAll(path), c.want);
  }
}

// Blocks the save at one step after another: the token check, writing the temporary file, the
// final rename and creating the folder. Each message must name the step and path that failed.
TEST(AgentFile, FailedSaveLeavesExistingFile) {
  TempDir dir;
  const std::string path = dir.write("q.yml", "version: 3\nagent:\n    authtoken: keep\n");

  // The token is trimmed before the check, so whitespace alone counts as empty.
  EXPECT_EQ(qc::SaveAuthtoken(path, " \n\t").error().message(), "authtoken is empty");

  // The temporary file's name is taken by a folder: writing it fails.
  std::filesystem::create_directory(path + ".tmp");
  auto blocked = qc::SaveAuthtoken(path, "new");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("write config: open " + path + ".tmp: "))
      << blocked.error().message();
  // The target is replaced only by the rename, so a failure before that step leaves the old token
  // readable.
  EXPECT_EQ(ReadAll(path), "version: 3\nagent:\n    authtoken: keep\n");
  std::filesystem::remove(path + ".tmp");

  // The target is a non-empty folder: the rename fails and the temporary file goes.
  const std::string folder = dir.write("taken/inner", "x");
  // The file `inner` makes `taken` a non-empty folder, which a rename cannot replace with a file.
  const std::string target = dir.file("taken");
  auto renamed = qc::SaveAuthtoken(target, "new");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().message().starts_with("save config: rename " + target + ".tmp " +
                                                    target + ": "))
      << renamed.error().message();
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

  // A file where a folder should be.
  const std::string file = dir.write("plain", "x");
  auto dir_error = qc::SaveAuthtoken(file + "/sub/q.yml", "new");
  ASSERT_FALSE(dir_error.has_value());
  // The error names the plain file that stands in the way, not the deeper `sub` folder that was
  // asked for.
  EXPECT_EQ(dir_error.error().message(), "create config dir: mkdir " + file + ": not a directory");
}

// The lookup does not apply the version rule: version 9 and a missing version are both accepted.
// The token is trimmed, and a blank token, a missing file or an environment without any path all
// give an empty string, so a caller cannot tell these apart.
TEST(AgentFile, AuthtokenFromFile) {
  TempDir dir;
  const std::string path = dir.write("q.yml", "version: 9\nagent:\n  authtoken: '  t  '\n");
  EXPECT_EQ(qc::AuthtokenFromFile(TableEnv({{"QUORVANTIS_CONFIG", path}})), "t");
  dir.write("q.yml", "agent:\n  authtoken: '   '\n");
  EXPECT_EQ(qc::AuthtokenFromFile(TableEnv({{"QUORVANTIS_CONFIG", path}})), "");
  EXPECT_EQ(qc::AuthtokenFromFile(TableEnv({{"QUORVANTIS_CONFIG", dir.file("none")}})), "");
  EXPECT_EQ(qc::AuthtokenFromFile(TableEnv({})), "");
}
