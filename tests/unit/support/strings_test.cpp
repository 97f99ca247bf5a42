#include <gtest/gtest.h>

#include "support/strings.hpp"

namespace qs = quorvantis::support;

TEST(TrimSpace, AsciiAndUnicodeBlanks) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // NBSP and ideographic space
      {"\xE2\x80\x8A"
       "x"
       "\xC2\x85",
       "x"},                               // hair space, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // invalid bytes are kept
      {"x\xC2", "x\xC2"},                  // truncated sequence kept
  };
  for (const Case& c : cases) EXPECT_EQ(qs::TrimSpace(c.in), c.want) << qs::Quote(c.in);
}

TEST(CaseHelpers, AsciiOnly) {
  EXPECT_EQ(qs::ToLower("HTTP://LocalHost:80"), "http://localhost:80");
  EXPECT_EQ(qs::ToLower("\xC3\x84"), "\xC3\x84");  // non-ASCII untouched
  EXPECT_TRUE(qs::EqualFold("UDP", "udp"));
  EXPECT_TRUE(qs::EqualFold("", ""));
  EXPECT_FALSE(qs::EqualFold("udp", "udp "));
  EXPECT_FALSE(qs::EqualFold("[", "{"));  // differ by the ASCII case bit but are not letters
}

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\xC3\xA9llo \xE2\x9C\x85", "\"h\xC3\xA9llo \xE2\x9C\x85\""},  // printable UTF-8 kept
      {"\xC2\xA0", R"("\u00a0")"},                                     // non-ASCII space
      {"\xC2\x85", R"("\u0085")"},                                     // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},                                 // format character
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xFF\xFEok", R"("\xff\xfeok")"},        // invalid bytes
      {"\xC0\xAF", R"("\xc0\xaf")"},            // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},            // truncated
  };
  for (const Case& c : cases) EXPECT_EQ(qs::Quote(c.in), c.want);
}

TEST(EscapeControl, EscapesWhatATerminalActsOnAndNothingElse) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://abc.example.com", "https://abc.example.com"},
      {"tab\tstays, so do \\ and \"quotes\"", "tab\tstays, so do \\ and \"quotes\""},
      {"héllo ✓ 🚀", "héllo ✓ 🚀"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"a\0b"s, "a\\x00b"},
      {"line\r\nnext", "line\\x0d\\x0anext"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\x9b31m \\x85"},  // C1 in UTF-8
      {"stray \x9b"
       "1m",
       "stray \\x9b1m"},  // C1 as a lone byte
      {"\xc2\xa0 nbsp and \xff invalid", "\xc2\xa0 nbsp and \xff invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::EscapeControl(c.in), c.out) << qs::Quote(c.in);
    EXPECT_EQ(qs::HasControl(c.in), c.in != c.out) << qs::Quote(c.in);
  }
}
