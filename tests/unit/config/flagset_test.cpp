/*
 * Checks the option parser from single values up to the full option table. Integer and boolean
 * texts are tried first, then a small flag set is run over argument lists to check stored values,
 * leftover positionals, errors, help and usage layout. The last tests compare the real option
 * table with the switch lookup and the usage listing, and check that a record's values survive the
 * trip through their option text and back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/args.hpp"
#include "config/flagset.hpp"
#include "config/options.hpp"
#include "config/parse.hpp"

namespace qc = quorvantis::config;
using namespace std::chrono_literals;

// A prefix picks the base, and a bare leading zero means octal, so "010" is 8 and "08" is an
// error. That zero also counts as the prefix that permits underscores, which is why "0_7" is 7
// while "1_000" is refused.
TEST(ParseFlagInt, BasesUnderscoresAndRange) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
    std::string error;
  };
  // The two ends of the range are not symmetric: 9223372036854775808 is out of range, yet the same
  // digits after a minus sign are INT64_MIN. The range check must therefore take the sign into
  // account.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"0x_1_0", 16, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"1_000", std::nullopt, "parse error"},  // underscores only after a prefix
      {"0x1__0", std::nullopt, "parse error"},
      {"0x10_", std::nullopt, "parse error"},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0b2", std::nullopt, "parse error"},
      {"12a", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"0xffffffffffffffffff", std::nullopt, "value out of range"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(qc::ParseFlagInt(c.in, &error), c.want) << c.in;
    // The error text is compared only for refused input; what it holds after a success is left
    // open.
    if (!c.want) {
      EXPECT_EQ(error, c.error) << c.in;
    }
  }
}

TEST(ParseFlagBool, AcceptedWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(qc::ParseFlagBool(word), true) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(qc::ParseFlagBool(word), false) << word;
  }
  // The case must match one of the listed spellings, so "tRUE" is refused. An empty optional is a
  // different result from one holding false, which lets a caller tell a bad word from a "no".
  for (const char* word : {"", "yes", "tRUE", "maybe", "2"}) {
    EXPECT_EQ(qc::ParseFlagBool(word), std::nullopt) << word;
  }
}

namespace {
// Registers pointers to its own fields, so parsing writes straight into them and their starting
// values serve as the defaults in the usage text. Keep a fixture where it was made, since the
// pointers refer to that object, and use a new one for each parse, since earlier values stay in
// the fields.
struct Fixture {
  std::string name = "dflt";
  std::string empty;
  int64_t count = 5;
  bool on = false;
  qc::FlagSet flags;
  Fixture() {
    flags.String("name", &name, "A name");
    flags.String("empty", &empty, "Multi\nline");
    flags.Int("count", &count, "How many");
    flags.Bool("on", &on, "Switch");
  }
};
}  // namespace

// Options are read up to the first argument that is not one. In the first list that is "pos", so
// the unregistered "-x" behind it is returned as a positional and causes no error.
TEST(FlagSet, ParsesValuesAndStopsAtFirstNonOption) {
  Fixture f;
  auto r = f.flags.Parse({"--name=a", "-count", "0x10", "-on", "--name", "-b", "pos", "-x"});
  ASSERT_EQ(r.status, qc::FlagSet::Result::Status::ok) << r.error;
  EXPECT_EQ(f.name, "-b");  // a value option takes the next argument whatever it looks like
  EXPECT_EQ(f.count, 16);
  EXPECT_TRUE(f.on);
  EXPECT_EQ(r.positionals, (std::vector<std::string>{"pos", "-x"}));
  // One entry per value option, in the order given: name, count, name. The switch `-on` adds none,
  // and the repeated name is recorded twice although only the last value stays in the field.
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(r.values[0].name, "name");
  EXPECT_EQ(r.values[0].arg_index, 0u);
  EXPECT_EQ(r.values[0].offset, 7u);  // after "--name="
  // A value in an argument of its own is located by that argument's index, here 5 for "-b", with
  // offset 0.
  EXPECT_EQ(r.values[2].arg_index, 5u);
  EXPECT_EQ(r.values[2].offset, 0u);

  Fixture g;
  r = g.flags.Parse({"-on=false", "-", "-name", "x"});
  ASSERT_EQ(r.status, qc::FlagSet::Result::Status::ok);
  EXPECT_FALSE(g.on);
  // A lone "-" is a positional: it ends the options like any other word but, unlike "--", stays in
  // the list.
  EXPECT_EQ(r.positionals, (std::vector<std::string>{"-", "-name", "x"}));

  Fixture h;
  r = h.flags.Parse({"-on", "--", "-name", "x"});  // "--" ends the options and is dropped
  EXPECT_EQ(r.positionals, (std::vector<std::string>{"-name", "x"}));
  EXPECT_EQ(h.name, "dflt");

  Fixture k;
  r = k.flags.Parse({"-on", "true"});  // a switch never takes the next argument
  EXPECT_TRUE(k.on);
  EXPECT_EQ(r.positionals, (std::vector<std::string>{"true"}));
}

TEST(FlagSet, ErrorsAndHelp) {
  using Status = qc::FlagSet::Result::Status;
  struct Case {
    std::vector<std::string> args;
    Status status;
    std::string error;
  };
  // Parsing stops at the first event, so "-h" before "-nope" gives help and the reverse order
  // gives the error. Messages show one dash however the option was written: "--nope=1" is reported
  // as "-nope". Three dashes or an empty name are syntax errors, not unknown options.
  const Case cases[] = {
      {{"-nope"}, Status::error, "flag provided but not defined: -nope"},
      {{"--nope=1"}, Status::error, "flag provided but not defined: -nope"},
      {{"-name"}, Status::error, "flag needs an argument: -name"},
      {{"-count", "ten"}, Status::error, R"(invalid value "ten" for flag -count: parse error)"},
      {{"-count=99999999999999999999"},
       Status::error,
       R"(invalid value "99999999999999999999" for flag -count: value out of range)"},
      {{"-on=maybe"}, Status::error, R"(invalid boolean value "maybe" for -on: parse error)"},
      {{"-on=\x01"}, Status::error, R"(invalid boolean value "\x01" for -on: parse error)"},
      {{"---on"}, Status::error, "bad flag syntax: ---on"},
      {{"-=x"}, Status::error, "bad flag syntax: -=x"},
      {{"--=x"}, Status::error, "bad flag syntax: --=x"},
      {{"-h"}, Status::help, ""},
      {{"--help"}, Status::help, ""},
      {{"-help=1"}, Status::help, ""},
      {{"-on", "-h", "-nope"}, Status::help, ""},
      {{"-nope", "-h"}, Status::error, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = f.flags.Parse(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

// Sorting is by name, not by registration, which put `name` first. A default appears only when it
// says something: the empty string and the false switch show none, and strings are quoted while
// integers are not. Each line of a multi-line help text gets its own indent.
TEST(FlagSet, UsageLayoutSortedWithDefaults) {
  Fixture f;
  EXPECT_EQ(f.flags.Usage("prog"),
            "Usage of prog:\n"
            "  -count int\n"
            "    \tHow many (default 5)\n"
            "  -empty string\n"
            "    \tMulti\n"
            "    \tline\n"
            "  -name string\n"
            "    \tA name (default \"dflt\")\n"
            "  -on\n"
            "    \tSwitch\n");
}

TEST(OptionTable, MatchesTheSwitchSetAndTheUsageListing) {
  const std::vector<qc::OptionDoc> docs = qc::OptionDocs();
  // Adding or removing an option changes this count, and the usage tests of the whole parser have
  // to follow.
  ASSERT_EQ(docs.size(), 35u);
  std::string usage_names;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a name listed twice fails here as well as a wrong order.
      EXPECT_LT(docs[i - 1].name, docs[i].name);  // usage order
    }
    // The switch set that argument normalisation uses is the table's switches.
    EXPECT_EQ(qc::isBooleanCLIArg("-" + docs[i].name), docs[i].kind == qc::FlagSet::Kind::bool_flag)
        << docs[i].name;
  }
  qc::Config config;
  config.ServerURL = qc::DefaultServerURL();
  qc::RawOptionValues raw(config);
  qc::FlagSet flags;
  qc::RegisterOptions(flags, config, raw);
  const std::string usage = flags.Usage("q");
  for (const qc::OptionDoc& doc : docs) {
    // The line break, the type word and the closing break are part of the search, so "-psk" cannot
    // be satisfied by the entry for "-psk-file".
    EXPECT_NE(usage.find("\n  -" + doc.name +
                         (doc.kind == qc::FlagSet::Kind::bool_flag  ? "\n"
                          : doc.kind == qc::FlagSet::Kind::int_flag ? " int\n"
                                                                    : " string\n")),
              std::string::npos)
        << doc.name;
    if (!doc.default_text.empty()) {
      EXPECT_NE(usage.find(doc.default_text), std::string::npos);
    }
  }
}

// A record's values are its options' defaults, in the options' own form, and
// read back to the same values: durations in the largest unit that holds
// them whole ("60s", where the usual form would be "1m0s").
TEST(OptionTable, RawValuesComeFromTheRecordAndReadBack) {
  struct Case {
    qc::Duration value;
    std::string text;
  };
  // Seconds are the largest unit used, so 90 minutes become "5400s". 1500ms is not a whole number
  // of seconds and drops to milliseconds; the next two drop further. Zero is written in seconds.
  const Case cases[] = {{60s, "60s"}, {90min, "5400s"}, {1500ms, "1500ms"}, {2us, "2us"},
                        {7ns, "7ns"}, {-5s, "-5s"},     {0s, "0s"}};
  for (const Case& c : cases) {
    qc::Config record;
    record.SmuxTimeout = c.value;
    record.BackoffMax = 45s;
    const qc::RawOptionValues raw(record);
    EXPECT_EQ(raw.smux_timeout, c.text);
    EXPECT_EQ(raw.ping_interval, "30s");  // the default record's
    // The backoff options are plain integers counting seconds, unlike the other durations, which
    // are text with a unit.
    EXPECT_EQ(raw.backoff_max, 45);
    qc::Config back;
    // Starts from values that no case expects, so a store that wrote nothing would be noticed.
    back.SmuxTimeout = 1h;
    back.BackoffMax = 1h;
    ASSERT_TRUE(raw.store(back)) << c.text;
    EXPECT_EQ(back.SmuxTimeout, c.value) << c.text;
    EXPECT_EQ(back.BackoffMax, 45s);
  }
}
