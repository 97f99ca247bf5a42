/*
 * Checks which session settings are accepted, first through VerifyConfig alone and then through
 * Client, which must refuse a bad configuration before it sends anything. Each table row starts
 * from the defaults and changes what its case needs, and the exact message tells which rule
 * stopped it. Client is stricter than VerifyConfig: it also turns down a version that the latter
 * accepts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "streammux/session.hpp"
#include "unit/streammux/scripted_peer.hpp"

namespace quorvantis::streammux {
namespace {

using namespace std::chrono_literals;

TEST(VerifyConfig, FirstBrokenRuleNamesItself) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string message;  // empty: accepted
  };
  // Limits are tested on both sides: frame size 65535 passes and 65536 fails, and equal values
  // pass where one setting must not exceed another. The timeout rows of 9s and 10s rely on the
  // default interval being 10s, so a new default would need new rows.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"version 2", [](Config& c) { c.Version = 2; }, ""},
      {"version 0", [](Config& c) { c.Version = 0; }, "unsupported protocol version"},
      {"version 3", [](Config& c) { c.Version = 3; }, "unsupported protocol version"},
      {"interval 0", [](Config& c) { c.KeepAliveInterval = 0s; },
       "keep-alive interval must be positive"},
      {"interval negative", [](Config& c) { c.KeepAliveInterval = -1s; },
       "keep-alive interval must be positive"},
      {"interval 0, keepalive off",
       [](Config& c) {
         // Switching keep-alive off also switches off the interval rule, so the 0s that fails in
         // the row above passes here.
         c.KeepAliveDisabled = true;
         c.KeepAliveInterval = 0s;
       },
       ""},
      {"timeout below interval", [](Config& c) { c.KeepAliveTimeout = 9s; },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"timeout equal to interval", [](Config& c) { c.KeepAliveTimeout = 10s; }, ""},
      {"version checked first",
       [](Config& c) {
         // Two rules are broken at once, which pins the order: the version is reported, not the
         // frame size.
         c.Version = 9;
         c.MaxFrameSize = 0;
       },
       "unsupported protocol version"},
      {"frame 0", [](Config& c) { c.MaxFrameSize = 0; }, "max frame size must be positive"},
      {"frame 65535", [](Config& c) { c.MaxFrameSize = 65535; }, ""},
      {"frame 65536", [](Config& c) { c.MaxFrameSize = 65536; },
       "max frame size must not be larger than 65535"},
      {"receive 0", [](Config& c) { c.MaxReceiveBuffer = 0; },
       "max receive buffer must be positive"},
      {"receive 2^31", [](Config& c) { c.MaxReceiveBuffer = 2147483648; },
       "max receive buffer cannot be larger than 2147483647"},
      {"stream 0", [](Config& c) { c.MaxStreamBuffer = 0; }, "max stream buffer must be positive"},
      {"stream above receive",
       [](Config& c) {
         // The receive limit is lowered as well, so that 1001 exceeds it by one and no other limit
         // is involved.
         c.MaxReceiveBuffer = 1000;
         c.MaxStreamBuffer = 1001;
       },
       "max stream buffer must not be larger than max receive buffer"},
      {"stream equal to receive",
       [](Config& c) {
         c.MaxReceiveBuffer = 1000;
         c.MaxStreamBuffer = 1000;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    const support::Status status = VerifyConfig(config);
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      // Must end the test on an accepted configuration, because there is no error to read then.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

TEST(Client, RefusesConfigsItCannotRun) {
  boost::asio::io_context ctx;
  // Both attempts share this peer state, so the final check that nothing was written covers the
  // two refusals together.
  auto peer = std::make_shared<test::PeerState>(ctx);
  Config bad;
  bad.MaxFrameSize = 0;
  auto refused = Client(std::make_unique<test::PeerTransport>(ctx, peer), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "max frame size must be positive");

  // Version 2 is valid on the wire but needs window updates, which this side lacks.
  Config v2;
  v2.Version = 2;
  auto v2_refused = Client(std::make_unique<test::PeerTransport>(ctx, peer), v2);
  ASSERT_FALSE(v2_refused);
  EXPECT_EQ(v2_refused.error().message(), "unsupported protocol version");
  EXPECT_TRUE(peer->writes.empty());
}

}  // namespace
}  // namespace quorvantis::streammux
