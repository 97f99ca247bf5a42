/*
 * Exercises the control-channel watcher without a socket: envelopes are handed straight to
 * handleControlMessage, and the printed text, the two one-slot channels and the stop signal show
 * what it did. A true return value and a closed stop signal go together, both telling the reader
 * to end. The status seen earlier carries over from one message to the next, so the order of calls
 * inside a test matters. The other cases cover the status wording and the choice of poll client
 * and auth mode.
 */
#include "control/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace quorvantis::control {
namespace {

class CaptureOutput final : public Output {
 public:
  void Write(std::string_view chunk) override { text += chunk; }
  std::string text;
};

v1::Envelope Env(std::string type, std::string payload = "") {
  return v1::Envelope{.Type = std::move(type), .Payload = std::move(payload)};
}

TEST(StatusLines, OnePerKnownStatus) {
  CaptureOutput out;
  Watcher w(out);
  for (const char* s : {"active", "paused", "not active", "expired", "deleted"}) {
    w.printTunnelStatusChange(s);
  }
  // Five statuses give four lines: expired prints nothing here, and deleted takes the general line
  // that quotes the status.
  EXPECT_EQ(out.text,
            "✅ Tunnel status changed to active on server\n"
            "⏸️ Tunnel status changed to paused on server\n"
            "⚪ Tunnel status changed to not active on server\n"
            "📨 Tunnel status changed on server: deleted\n");
}

TEST(StatusOfAnswer, OwnStatusThenFirstTunnel) {
  v1::TunnelListResponse r;
  EXPECT_EQ(tunnelStatusFromPayload(r), "");
  r.Tunnels.push_back(v1::Tunnel{});
  r.Tunnels.back().Status = "paused";
  EXPECT_EQ(tunnelStatusFromPayload(r), "paused");
  // The answer's own status wins over the first tunnel's, which is used only while the own one is
  // empty.
  r.Status = "active";
  EXPECT_EQ(tunnelStatusFromPayload(r), "active");
}

TEST(PollClient, CopiesOnlyWithoutATimeout) {
  Settings s;
  EXPECT_EQ(ensurePollClient(std::nullopt, s).timeout, std::chrono::seconds(2));
  EXPECT_FALSE(ensurePollClient(std::nullopt, s).jar);
  net::HttpClient login{.jar = std::make_shared<net::CookieJar>(),
                        .timeout = std::chrono::seconds(10)};
  EXPECT_EQ(ensurePollClient(login, s).timeout, std::chrono::seconds(10));
  net::HttpClient no_limit{.jar = login.jar, .timeout = {}};
  // A zero timeout means no limit, so the result is a copy with the 2 second default; the caller's
  // client keeps its zero, and both share one cookie jar.
  auto copy = ensurePollClient(no_limit, s);
  EXPECT_EQ(copy.timeout, std::chrono::seconds(2));
  EXPECT_EQ(copy.jar, login.jar);  // same jar
  EXPECT_EQ(no_limit.timeout.count(), 0);
  EXPECT_EQ(detectAuthMode(copy, "t"), "bearer");
  // A blank token counts as none. The jar decides next by being present, even with no cookies in
  // it; with neither, the mode is unauthenticated.
  EXPECT_EQ(detectAuthMode(copy, " "), "session-cookie");
  EXPECT_EQ(detectAuthMode(ensurePollClient(std::nullopt, s), ""), "unauthenticated");
}

// Feeds messages to the handler as the reader would and records what it did.
class HandlerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  CaptureOutput out;
  Watcher watcher{out};
  AckSignal ack{io, 1};
  IntervalQueue queue{io, 1};
  net::StopSignal stop{io.get_executor()};
  Watcher::ReaderState state;

  bool Handle(const v1::Envelope& e, Duration interval = std::chrono::seconds(10)) {
    return watcher.handleControlMessage(e, ack, queue, stop, interval, state);
  }
};

TEST_F(HandlerTest, SubscribedAcknowledgesAndSwitchesInterval) {
  EXPECT_FALSE(Handle(Env("subscribed")));
  EXPECT_FALSE(Handle(Env("subscribed")));  // a second one never blocks
  EXPECT_EQ(out.text, "📨 Message: subscribed\n📨 Message: subscribed\n");
  // The one slot was filled by the first message; the second notice found it full and was dropped
  // rather than waited for.
  EXPECT_FALSE(ack.try_send(boost::system::error_code{}));  // already holds the notice
  Duration got{};
  EXPECT_TRUE(queue.try_receive([&](boost::system::error_code, Duration d) { got = d; }));
  EXPECT_EQ(got, std::chrono::seconds(10));
  EXPECT_FALSE(stop.closed());
}

TEST_F(HandlerTest, StatusUpdatesPrintOnlyChanges) {
  EXPECT_FALSE(Handle(Env("tunnel_updated", R"({"tunnel_id":"t","status":"active"})")));
  EXPECT_FALSE(Handle(Env("tunnel_updated", R"({"tunnel_id":"t","status":"paused"})")));
  EXPECT_FALSE(Handle(Env("tunnel_updated", R"({"tunnel_id":"t","status":"paused"})")));
  EXPECT_FALSE(Handle(Env("tunnel_updated", R"({"tunnel_id":"t"})")));
  EXPECT_FALSE(Handle(Env("tunnel_updated", R"({"status":7})")));  // undecodable: ignored
  // The first active is silent, the repeated paused adds nothing, and a missing or undecodable
  // status leaves the output alone, so five messages print one line.
  EXPECT_EQ(out.text, "⏸️ Tunnel status changed to paused on server\n");
  EXPECT_TRUE(Handle(Env("tunnel_updated", R"({"tunnel_id":"t","status":"expired"})")));
  EXPECT_TRUE(stop.closed());
  EXPECT_EQ(out.text,
            "⏸️ Tunnel status changed to paused on server\nTunnel was removed. Exiting.\n");
}

TEST_F(HandlerTest, ErrorsPongsClosesAndOthers) {
  EXPECT_FALSE(Handle(Env("error")));
  EXPECT_FALSE(Handle(Env("error", R"({"message":""})")));
  EXPECT_FALSE(Handle(Env("error", R"({"message":"access revoked"})")));
  EXPECT_FALSE(Handle(Env("mystery", R"({"x":1})")));
  EXPECT_FALSE(Handle(Env("pong")));
  // The pong line holds the current time, so the text is compared exactly up to its mark and the
  // rest by length only, using 00:00:00 as a sample of equal size.
  EXPECT_EQ(out.text.substr(0, out.text.find("💓")),
            "❌ Error: access revoked\n📨 Message: mystery\n");
  EXPECT_EQ(out.text.size() - out.text.find("💓"),
            std::string("💓 Ping received at 00:00:00\n").size());
  EXPECT_FALSE(stop.closed());
  EXPECT_TRUE(Handle(Env("tunnel_closed")));
  EXPECT_TRUE(stop.closed());
  EXPECT_EQ(extractTunnelCloseReason(Env("tunnel_closed")), "unknown");
  EXPECT_EQ(extractTunnelCloseReason(Env("tunnel_closed", R"({"tunnel_id":"t","reason":"gone"})")),
            "gone");
}

}  // namespace
}  // namespace quorvantis::control
