// The completion scripts, the manual page and `about`: each follows the
// option table it is given, and the commands answer bad arguments with their
// usage line.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/about.hpp"
#include "app/completion.hpp"
#include "app/manpage.hpp"
#include "config/options.hpp"

namespace quorvantis::app {
namespace {

using config::FlagSet;
using config::OptionDoc;

// A small table standing in for the client's: one option of each kind, one
// with a fixed set of values, one that names a file.
std::vector<OptionDoc> FixtureTable() {
  // The brackets and single quotes in the first description are there on purpose: zsh, fish and
  // roff each treat some of them specially, so the tests below can see the escaping. Expected
  // strings in the script and manual page tests spell out these names, texts and defaults, so a
  // change here has to be made there too.
  return {
      {"color", FlagSet::Kind::string_flag, "Colour [of] the 'output'", "red", {"red", "blue"}},
      {"count", FlagSet::Kind::int_flag, "How many", "3", {}},
      {"key-file", FlagSet::Kind::string_flag, "Read the key from file", "", {}},
      {"quiet", FlagSet::Kind::bool_flag, "Say less", "", {}},
  };
}

// Collects what a command writes to its two outputs. Text is only ever appended, so a test takes a
// fresh one for each run it wants to compare whole.
struct Captured {
  std::string out;
  std::string err;
  // The two callbacks hold a pointer to this object, so it must stay alive and in place for as
  // long as the returned sink is used.
  CommandOutput sink() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(CompletionScript, FollowsTheTableItIsGiven) {
  const std::vector<OptionDoc> table = FixtureTable();
  struct Case {
    Shell shell;
    std::vector<std::string> parts;  // each must appear in the script
    std::vector<std::string> absent;
  };
  // Each shell quotes the same description its own way. In zsh the brackets delimit the
  // description, so those inside it get a backslash, and a single quote becomes '\'' (close,
  // escaped quote, reopen); fish keeps the brackets and writes \' instead. The absent parts are
  // the forms that would make quiet, a plain switch, take a value.
  const Case cases[] = {
      {Shell::bash,
       {"-color|--color)\n            COMPREPLY=($(compgen -W \"red blue\"",
        "-key-file|--key-file)\n            COMPREPLY=($(compgen -f", "-count|--count)",
        "\"-color --color -count --count -key-file --key-file -quiet --quiet\"",
        "complete -F _quorvantis quorvantis", "config)", "completion)", "about)",
        "(( COMP_CWORD == 2 )) && w=\"add-authtoken check\" || w=\"\"",
        "(( COMP_CWORD == 2 )) && w=\"bash zsh fish powershell\" || w=\"\"",
        "w=\"install uninstall start stop status\" || w=\"--user --name --print\"",
        "config start service status completion about version http https tcp udp"},
       {"-quiet|--quiet)"}},
      {Shell::zsh,
       {"#compdef quorvantis\n", "'-color=[Colour \\[of\\] the '\\''output'\\'']:color:(red blue)'",
        "'--color=[", "'-count=[How many]:count: '",
        "'-key-file=[Read the key from file]:file:_files'", "'-quiet[Say less]'",
        "'--quiet[Say less]'", "compadd -- add-authtoken check", "compadd -- http https tcp udp",
        "'about:"},
       {"'-quiet=["}},
      {Shell::fish,
       {"-o color -l color -x -a 'red blue' -d 'Colour [of] the \\'output\\''",
        "-o count -l count -x -d 'How many'", "-o key-file -l key-file -r -F",
        "-o quiet -l quiet -d 'Say less'", "-a 'add-authtoken check'", "-a 'http https tcp udp'",
        "-n '__quorvantis_first_is service; and __quorvantis_words -ge 3' -a '--user --name "
        "--print'"},
       {"-o quiet -l quiet -x"}},
      {Shell::powershell,
       {"'-color' = @('red', 'blue')", "'--color' = @('red', 'blue')",
        "$valueOptions = @('-color', '--color', '-count', '--count', '-key-file', '--key-file')",
        "'config' = @('add-authtoken', 'check')", "'start' = @('--all', '--check')",
        "-CommandName 'quorvantis', 'quorvantis.exe'"},
       {}},
  };
  // Expectations rather than assertions, so one run reports every missing part for all four
  // shells.
  for (const Case& c : cases) {
    const std::string script = CompletionScript(c.shell, table);
    for (const std::string& part : c.parts) {
      EXPECT_TRUE(Has(script, part)) << static_cast<int>(c.shell) << " lacks: " << part << "\n"
                                     << script;
    }
    for (const std::string& part : c.absent) {
      EXPECT_FALSE(Has(script, part)) << static_cast<int>(c.shell) << " has: " << part;
    }
  }
}

// Reads the client's real table, so an option added there is checked in all four scripts without
// touching this test.
TEST(CompletionScript, CoversEveryOptionOfTheClient) {
  const std::vector<OptionDoc> table = config::OptionDocs();
  for (Shell shell : {Shell::bash, Shell::zsh, Shell::fish, Shell::powershell}) {
    const std::string script = CompletionScript(shell, table);
    for (const OptionDoc& option : table) {
      const std::string one = "-" + option.name, two = "--" + option.name;
      // Fish declares the bare name after -o and -l, so the dashed spellings used for the other
      // shells would not be found there. The space at the end keeps a longer name that starts the
      // same from matching.
      const bool found = shell == Shell::fish
                             ? Has(script, "-o " + option.name + " -l " + option.name + " ")
                             : Has(script, one) && Has(script, two);
      EXPECT_TRUE(found) << static_cast<int>(shell) << " lacks " << option.name;
    }
  }
}

TEST(CompletionCommand, PrintsTheScriptOrTheUsage) {
  const std::string usage = "usage: quorvantis completion <bash|zsh|fish|powershell>\n";
  // No argument, an unknown shell, a known one in the wrong case, and one argument too many.
  const std::vector<std::vector<std::string>> bad = {{}, {"tcsh"}, {"Bash"}, {"bash", "zsh"}};
  for (const auto& args : bad) {
    Captured io;
    EXPECT_EQ(RunCompletionCommand(args, io.sink()), 2);
    EXPECT_EQ(io.err, usage);
    EXPECT_EQ(io.out, "");
  }
  Captured io;
  EXPECT_EQ(RunCompletionCommand({"fish"}, io.sink()), 0);
  EXPECT_EQ(io.out, CompletionScript(Shell::fish, config::OptionDocs()));
  EXPECT_EQ(io.err, "");
}

TEST(ManPage, FillsTheTemplateFromTheTable) {
  const std::string page = ManPage(
      ".TH Q 1 \"@DATE@\" \"q @VERSION@\"\n.SH COMMANDS\n@COMMANDS@\n.SH OPTIONS\n@OPTIONS@\n.SH "
      "END\n",
      FixtureTable(), "49-rc", "2027-01-02");
  // Nothing in the fixture, version or date contains an @, so one left in the page means a
  // placeholder was not filled.
  EXPECT_FALSE(Has(page, "@")) << page;
  // The hyphen in the version is escaped (49\-rc) while the date goes in as given. A switch such
  // as quiet shows no value type, and its empty default adds no "(default: ...)" part.
  for (const char* part : {
           ".TH Q 1 \"2027-01-02\" \"q 49\\-rc\"\n",
           ".TP\n\\fBconfig\\fR add\\-authtoken TOKEN | check\nSave the agent token",
           ".TP\n\\fB\\-color\\fR, \\fB\\-\\-color\\fR \\fIstring\\fR\nColour [of] the 'output'; "
           "one of \\fBred\\fR, \\fBblue\\fR (default: red).\n",
           ".TP\n\\fB\\-count\\fR, \\fB\\-\\-count\\fR \\fIint\\fR\nHow many (default: 3).\n",
           ".TP\n\\fB\\-quiet\\fR, \\fB\\-\\-quiet\\fR\nSay less.\n.SH END\n",
       }) {
    EXPECT_TRUE(Has(page, part)) << "lacks: " << part << "\n" << page;
  }
}

TEST(ManPage, RoffTextEscapes) {
  // Roff takes a line that begins with a dot or a single quote as a request, so only there is \&
  // put in front; the dot inside x.y stays as it is. A backslash becomes \e, which prints one.
  const std::pair<std::string, std::string> cases[] = {
      {"a-b", "a\\-b"},
      {"C:\\dir", "C:\\edir"},
      {".hidden", "\\&.hidden"},
      {"'quoted'", "\\&'quoted'"},
      {"x.y", "x.y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RoffText(in), want) << in;
}

TEST(About, JsonIsOneObjectWithTheBuildFacts) {
  const std::string text = AboutJson(CollectAbout());
  // Must stop the test on failure: for empty text, size() - 1 wraps round to npos, which is also
  // what find returns, and the next check would pass.
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const boost::json::object about = boost::json::parse(text).as_object();
  for (const char* key :
       {"name", "version", "commit", "build_date", "os", "arch", "tls", "quic", "dtls"}) {
    // Asserted first because at() throws on a missing key, which would hide the key's name.
    ASSERT_TRUE(about.contains(key)) << key;
    EXPECT_FALSE(about.at(key).as_string().empty()) << key;
  }
  // Ten characters is the length of a date written like 2027-01-02.
  EXPECT_EQ(about.at("build_date").as_string().size(), 10u);
  const boost::json::object& libraries = about.at("libraries").as_object();
  for (const char* name : {"openssl", "gnutls", "ngtcp2", "curl", "libsodium", "boost"}) {
    ASSERT_TRUE(libraries.contains(name)) << name;
    EXPECT_NE(libraries.at(name).as_string().find('.'), boost::json::string::npos) << name;
  }
  EXPECT_TRUE(about.at("features").is_array());
}

TEST(AboutCommand, TextJsonAndUsage) {
  Captured text;
  EXPECT_EQ(RunAboutCommand({}, text.sink()), 0);
  EXPECT_TRUE(text.out.starts_with("quorvantis-client ")) << text.out;
  EXPECT_TRUE(Has(text.out, "\nQUIC:      ngtcp2 ")) << text.out;
  // Both spellings of the flag must give exactly the same output.
  for (const char* flag : {"--json", "-json"}) {
    Captured json;
    EXPECT_EQ(RunAboutCommand({flag}, json.sink()), 0);
    EXPECT_EQ(json.out, AboutJson(CollectAbout()));
  }
  // An unknown flag, an extra argument after a good one, and the flag without its dashes.
  const std::vector<std::vector<std::string>> bad = {{"--xml"}, {"--json", "x"}, {"json"}};
  for (const auto& args : bad) {
    Captured io;
    EXPECT_EQ(RunAboutCommand(args, io.sink()), 2);
    EXPECT_EQ(io.err, "usage: quorvantis about [--json]\n");
    EXPECT_EQ(io.out, "");
  }
}

}  // namespace
}  // namespace quorvantis::app
