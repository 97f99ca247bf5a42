/*
 * Covers the path of a command line before and after option parsing: options are first moved ahead
 * of the positionals with a single dash, and the words left over are then checked and turned into
 * a protocol and a local address. The reordering must know which options are switches, because any
 * other option may take the next argument along with it. Explicitly written options outrank
 * positionals, which is why their presence is detected separately from their values.
 */
#include <gtest/gtest.h>

#include "config/args.hpp"

namespace qc = quorvantis::config;
using Args = std::vector<std::string>;

TEST(NormalizeArgs, MovesOptionsAheadOfPositionals) {
  struct Case {
    Args in, want;
  };
  // Options keep their order among themselves, and so do positionals. In the fourth case -local
  // takes x:1 along as a pair, so the value does not end up among the positionals; -watch moves
  // alone.
  const Case cases[] = {
      {{"q"}, {"q"}},
      {{"q", "http", "3000", "--watch"}, {"q", "-watch", "http", "3000"}},
      // A switch does not swallow the positional after it.
      {{"q", "--watch", "http", "3000"}, {"q", "-watch", "http", "3000"}},
      {{"q", "http", "3000", "--local", "x:1"}, {"q", "-local", "x:1", "http", "3000"}},
      {{"q", "--local=x:1", "3000"}, {"q", "-local=x:1", "3000"}},
      // A value that begins with a dash is not paired (but stays adjacent).
      {{"q", "3000", "-pass", "-secret"}, {"q", "-pass", "-secret", "3000"}},
      {{"q", "3000", "-pass", "--secret"}, {"q", "-pass", "-secret", "3000"}},
      // An empty next argument is taken as the value.
      {{"q", "-local", "", "http"}, {"q", "-local", "", "http"}},
      {{"q", "", "-watch"}, {"q", "-watch", ""}},
      // "--" becomes "-", which is not a switch and takes the next argument.
      {{"q", "--", "http", "3000"}, {"q", "-", "http", "3000"}},
      {{"q", "-token"}, {"q", "-token"}},
      {{"q", "--watch=false", "udp"}, {"q", "-watch=false", "udp"}},
  };
  for (const Case& c : cases) {
    Args args = c.in;
    std::vector<std::size_t> origins;
    // Rewrites args in place and fills origins with the input index of each output entry, so that
    // a position in the new order can be traced back to what was typed.
    qc::normalizeArgs(args, &origins);
    EXPECT_EQ(args, c.want);
    // Must hold before the loop, which indexes origins by positions in args.
    ASSERT_EQ(origins.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Each entry is the input it came from, less one dash at most.
      const std::string& from = c.in[origins[i]];
      // In the second case output entry 1 is "-watch" with origin 3, the input "--watch", which
      // equals "-" plus the output.
      EXPECT_TRUE(from == args[i] || from == "-" + args[i]) << from << " -> " << args[i];
    }
  }
}

TEST(NormalizeArgs, SwitchSetAndInlineValue) {
  // Leading dashes and an "=value" part are ignored, but the name must match in full:
  // -watch-interval and -watchx below are not switches.
  for (const char* arg :
       {"-watch", "--encrypt", "-pass-stdin=1", "--allow-insecure-http", "-token-stdin",
        "-psk-stdin", "-dp-auth-token-stdin", "-dp-auth-secret-stdin", "---watch"}) {
    EXPECT_TRUE(qc::isBooleanCLIArg(arg)) << arg;
  }
  for (const char* arg : {"-pass", "-watch-interval", "-", "--", "-watchx"}) {
    EXPECT_FALSE(qc::isBooleanCLIArg(arg)) << arg;
  }
  // The index passed is that of the option itself. For -local at 1 the next entry x:1 is its
  // value; -pass at 3 is followed by a dash word, and -user at 5 is last, so neither has one to
  // take.
  const Args args = {"q", "-local", "x:1", "-pass", "-v", "-user"};
  EXPECT_TRUE(qc::needsInlineValue("-local", args, 1));
  EXPECT_FALSE(qc::needsInlineValue("-pass", args, 3));
  EXPECT_FALSE(qc::needsInlineValue("-user", args, 5));
  // An option with "=" already carries its value, so the x:1 after it is left alone.
  EXPECT_FALSE(qc::needsInlineValue("-local=a", args, 1));
}

TEST(DetectFlagOverrides, AnyFormAnywhere) {
  // An empty value as in "-local=" still counts as written: the flags record presence, not
  // content.
  const Args args = {"q", "-local=", "--server", "x", "-protocol=tcp", "--token=", "psk", "-pass"};
  qc::FlagOverrides o = qc::detectFlagOverrides(args);
  EXPECT_TRUE(o.local);
  EXPECT_TRUE(o.server);
  EXPECT_TRUE(o.protocol);
  EXPECT_TRUE(o.token);
  EXPECT_TRUE(o.pass);
  EXPECT_FALSE(o.psk);  // a bare word is not the option
  EXPECT_FALSE(o.login);
  // The list must therefore start with the program name, or its first option is missed.
  EXPECT_FALSE(qc::detectFlagOverrides({"-local"}).local);  // program name is not looked at
  EXPECT_FALSE(qc::detectFlagOverrides({"q", "-localx"}).local);
  EXPECT_FALSE(qc::detectFlagOverrides({"q", "-dp-auth-token-file=x"}).dpAuthToken);
}

TEST(Positionals, PortAndHostPortDetection) {
  // Strips at most one leading colon and returns the digits; an empty string means not a port.
  EXPECT_EQ(qc::ParsePort("3000"), "3000");
  EXPECT_EQ(qc::ParsePort(":3000"), "3000");
  EXPECT_EQ(qc::ParsePort("::3000"), "");
  EXPECT_EQ(qc::ParsePort(":"), "");
  EXPECT_EQ(qc::ParsePort("30a"), "");
  EXPECT_EQ(qc::ParsePort("\xD9\xA3"), "");  // non-ASCII digit
  // Bare IPv6 such as ::1 counts as an address even without a port, while ":3000" has no host and
  // is left to ParsePort.
  EXPECT_TRUE(qc::LooksLikeHostPort("myhost:8443"));
  EXPECT_TRUE(qc::LooksLikeHostPort("::1"));
  EXPECT_TRUE(qc::LooksLikeHostPort("[::1]:80"));
  EXPECT_FALSE(qc::LooksLikeHostPort(":3000"));
  EXPECT_FALSE(qc::LooksLikeHostPort("host:"));
  EXPECT_FALSE(qc::LooksLikeHostPort("host"));
}

TEST(Positionals, ValidateAndApply) {
  struct Case {
    Args positionals;
    // Whether -local or -protocol was given explicitly; the matching output must then stay as it
    // was.
    bool local_written, protocol_written;
    std::string protocol, target, error;
  };
  const std::string too_many =
      "too many positional arguments: at most 2 allowed (protocol and address); supported "
      "protocols: http, https, tcp, udp; use -protocol / -local for explicit values";
  // A lone port or host:port implies http, but a lone protocol word changes nothing. With two
  // words the first must be a supported protocol, or both are ignored, as with ftp 21; an unusable
  // second word still lets the protocol through, as with https word.
  const Case cases[] = {
      {{}, false, false, "keep", "keep:1", ""},
      {{"3000"}, false, false, "http", "127.0.0.1:3000", ""},
      {{":3000"}, false, false, "http", "127.0.0.1:3000", ""},
      {{"myhost:81"}, false, false, "http", "myhost:81", ""},
      {{"tcp"}, false, false, "keep", "keep:1", ""},
      {{"word"}, false, false, "keep", "keep:1", ""},
      {{"tcp", "5432"}, false, false, "tcp", "127.0.0.1:5432", ""},
      {{"UDP", "9000"}, false, false, "udp", "127.0.0.1:9000", ""},
      {{"https", "myhost:8443"}, false, false, "https", "myhost:8443", ""},
      {{"https", "word"}, false, false, "https", "keep:1", ""},
      {{"ftp", "21"}, false, false, "keep", "keep:1", ""},
      {{"http", "3000"}, true, false, "http", "keep:1", ""},
      {{"tcp", "3000"}, false, true, "keep", "127.0.0.1:3000", ""},
      {{"3000"}, true, true, "keep", "keep:1", ""},
      {{"8080", "http"},
       false,
       false,
       "",
       "",
       "invalid argument order: protocol must come before address (e.g. http 8080); or use "
       "-protocol and -local"},
      {{"tcp", "HTTP"}, false, false, "tcp", "keep:1", ""},  // both protocol words: no error
      {{"http", "3000", "extra"}, false, false, "", "", too_many},
  };
  for (const Case& c : cases) {
    auto status = qc::validatePositionalArgs(c.positionals);
    // Rows with an error end at validation, so their protocol and target columns are never
    // compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().message();
    // The outputs start with marker values, so a row that expects "keep" proves the call left that
    // output untouched.
    std::string protocol = "keep", target = "keep:1";
    qc::processPositionalArgs(c.positionals, protocol, target, c.local_written, c.protocol_written);
    EXPECT_EQ(protocol, c.protocol) << ::testing::PrintToString(c.positionals);
    EXPECT_EQ(target, c.target) << ::testing::PrintToString(c.positionals);
  }
}
