#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <regex>
#include <vector>

#include "support/condition.hpp"
#include "support/error.hpp"
#include "support/logger.hpp"

namespace qs = quorvantis::support;

TEST(Error, WrapKeepsTextAndCause) {
  qs::Error inner("connection refused", std::make_error_code(std::errc::connection_refused));
  // Only the innermost error is given a code. The two wraps each add "prefix: ", so the message
  // reads from the outermost step to the root, and the code checks below succeed from outer only
  // if the whole chain is searched.
  qs::Error outer = qs::wrap("ws dial", qs::wrap("dial tcp", inner));
  EXPECT_EQ(outer.message(), "ws dial: dial tcp: connection refused");
  EXPECT_TRUE(outer.has(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(outer.has(qs::Errc::timeout));
  // Stops the test here on a null cause, since the next line dereferences it.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dial tcp: connection refused");
  EXPECT_EQ(outer.find_code(), std::make_error_code(std::errc::connection_refused));

  qs::Error copy = outer;  // deep copy keeps the chain
  EXPECT_EQ(copy.cause()->cause()->message(), "connection refused");
}

TEST(Error, ClosedPipeText) {
  EXPECT_EQ(qs::from_code(qs::Errc::closed_pipe).message(), "io: read/write on closed pipe");
  EXPECT_TRUE(qs::from_code(qs::Errc::closed_pipe).has(qs::Errc::closed_pipe));
}

TEST(Error, ConditionsGroupCodesNeverTexts) {
  using qs::Cond;
  struct Case {
    const char* name;
    qs::Error error;
    bool closed;
    bool timed_out;
    bool refused;
  };
  const auto sys = [](std::errc e) { return std::make_error_code(e); };
  const std::vector<Case> cases = {
      {"end of stream", qs::from_code(qs::Errc::end_of_stream), true, false, false},
      {"closed pipe, wrapped", qs::wrap("copy", qs::from_code(qs::Errc::closed_pipe)), true, false,
       false},
      {"reset", qs::Error("r", sys(std::errc::connection_reset)), true, false, false},
      // What a socket reports, in the system's own numbering (WSAECONNRESET
      // on Windows), as Asio hands it over.
      {"reset from a socket",
       qs::Error("r",
                 std::error_code(boost::system::error_code(boost::asio::error::connection_reset))),
       true, false, false},
      {"refused from a socket",
       qs::Error(
           "c", std::error_code(boost::system::error_code(boost::asio::error::connection_refused))),
       false, false, true},
      {"broken pipe", qs::Error("p", sys(std::errc::broken_pipe)), true, false, false},
      // A shutdown or write on a socket whose peer has gone.
      {"not connected from a socket",
       qs::Error("s",
                 std::error_code(boost::system::error_code(boost::asio::error::not_connected))),
       true, false, false},
      {"aborted", qs::Error("a", sys(std::errc::connection_aborted)), true, false, false},
      {"our deadline", qs::wrap("dial", qs::from_code(qs::Errc::timeout)), false, true, false},
      {"system time-out", qs::Error("t", sys(std::errc::timed_out)), false, true, false},
      {"refused", qs::wrap("dial", qs::Error("c", sys(std::errc::connection_refused))), false,
       false, true},
      {"texts alone", qs::Error("connection reset by peer: timeout: connection refused: EOF"),
       false, false, false},
      {"other code", qs::from_code(qs::Errc::invalid_protocol), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::has_condition(c.error, Cond::connection_closed), c.closed) << c.name;
    EXPECT_EQ(qs::has_condition(c.error, Cond::timed_out), c.timed_out) << c.name;
    EXPECT_EQ(qs::has_condition(c.error, Cond::refused), c.refused) << c.name;
  }
  // No descriptor left: EMFILE as a socket reports it (WSAEMFILE on
  // Windows), ENFILE; never the text.
  EXPECT_TRUE(
      qs::has_condition(qs::wrap("dial", qs::Error("m", std::error_code(boost::system::error_code(
                                                            boost::asio::error::no_descriptors)))),
                        Cond::out_of_descriptors));
  EXPECT_TRUE(qs::has_condition(qs::Error("n", sys(std::errc::too_many_files_open_in_system)),
                                Cond::out_of_descriptors));
  EXPECT_FALSE(qs::has_condition(qs::Error("too many open files"), Cond::out_of_descriptors));
  EXPECT_FALSE(qs::has_condition(qs::Error("r", sys(std::errc::connection_refused)),
                                 Cond::out_of_descriptors));
  EXPECT_EQ(std::error_code(qs::Errc::timeout), qs::Cond::timed_out);
  EXPECT_NE(std::error_code(qs::Errc::timeout), qs::Cond::refused);
}

TEST(Logger, TimestampLayout) {
  // regex_match must cover the whole text, so an added fraction or time zone would fail.
  EXPECT_TRUE(
      std::regex_match(qs::log_timestamp(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
}
