#include "app/workflow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "net/http_client.hpp"

namespace quorvantis::app {
namespace {

support::Error Transport(std::string text, std::error_code code) {
  return support::wrap("Post \"http://127.0.0.1:1/api/tunnels\"",
                       support::Error(std::move(text), code));
}

TEST(FailureClassification, Table) {
  struct Case {
    support::Error error;
    bool refused;
    bool timeout;
  };
  const Case cases[] = {
      {Transport("Failed to connect", std::make_error_code(std::errc::connection_refused)), true,
       false},
      {Transport(
           "x", std::error_code(boost::system::error_code(boost::asio::error::connection_refused))),
       true, false},
      // A code decides without looking at the text.
      {Transport("Failed to connect", std::error_code(CURLE_COULDNT_CONNECT, net::curl_category())),
       false, false},
      {support::Error("dial tcp: Connection Refused"), true, false},
      {Transport("Operation timed out after 10000 ms",
                 support::make_error_code(support::Errc::timeout)),
       false, true},
      {Transport("x", std::make_error_code(std::errc::timed_out)), false, true},
      {support::Error("i/o Timeout"), false, true},
      {support::Error("server returned status 500"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsConnRefused(&c.error), c.refused) << c.error.message();
    EXPECT_EQ(IsDialTimeout(&c.error), c.timeout) << c.error.message();
  }
  EXPECT_FALSE(IsConnRefused(nullptr));
  EXPECT_FALSE(IsDialTimeout(nullptr));
}

TEST(FailureClassification, CreationErrorTexts) {
  const auto refused =
      Transport("Failed to connect", std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(HandleTunnelCreationError(&refused, "http://127.0.0.1:1").message(),
            "❌ Unable to connect to server: http://127.0.0.1:1\n"
            "   Make sure the server is running. Hint: make run-dev");
  const support::Error other("server returned status 500: boom");
  const auto wrapped = HandleTunnelCreationError(&other, "http://h");
  EXPECT_EQ(wrapped.message(), "❌ Failed to create tunnel: server returned status 500: boom");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), other.message());
  EXPECT_EQ(HandleTunnelCreationError(nullptr, "http://h").message(),
            "❌ Failed to create tunnel: unknown error");
}

}  // namespace
}  // namespace quorvantis::app
