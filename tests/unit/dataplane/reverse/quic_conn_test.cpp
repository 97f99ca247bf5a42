#include "dataplane/reverse/quic_conn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::dataplane {
namespace {

TEST(QUICRemoteClose, TextNamesKindCodeAlertAndEscapedReason) {
  struct Case {
    bool application;
    std::uint64_t code;
    std::string reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {true, 0, "", "Application error 0x0 (remote)"},
      {true, 0x2a, "bye", "Application error 0x2a (remote): bye"},
      {false, 0x178, "",
       "transport error 0x178 (remote): tls alert GNUTLS_A_NO_APPLICATION_PROTOCOL"},
      // A transport code outside the alert range names no alert.
      {false, 0x200, "x", "transport error 0x200 (remote): x"},
      // The reason is the peer's text and may reach the terminal.
      {true, 1, "stop\x1b]0;owned\x07\n",
       "Application error 0x1 (remote): stop\\x1b]0;owned\\x07\\x0a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_close_text(c.application, c.code, c.reason), c.text) << c.text;
  }
}

}  // namespace
}  // namespace quorvantis::dataplane
