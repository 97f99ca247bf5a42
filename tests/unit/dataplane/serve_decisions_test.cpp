#include <gtest/gtest.h>

#include "dataplane/bridge.hpp"
#include "dataplane/descriptor_backoff.hpp"
#include "dataplane/incoming.hpp"
#include "dataplane/preface.hpp"
#include "net/websocket_dial.hpp"
#include "support/strings.hpp"
#include "unit/dataplane/relay_peer.hpp"

// The serving path's parts without I/O: the preface and reply codec, the
// copy errors that are no failure, the backend state lines, the pause when
// descriptors run out.
namespace quorvantis::dataplane {
namespace {

using namespace quorvantis::testing;
using std::chrono::milliseconds;

TEST(Preface, DecodeTable) {
  struct Case {
    std::string line, proto, dst;
    bool ok;
  };
  std::vector<Case> cases = {
      {R"({"dst":"127.0.0.1:3000","proto":"tcp","tunnel_id":"x"})", "tcp", "127.0.0.1:3000", true},
      {R"({"dst":"h:1","extra":"ignored","DST":"other"})", "", "h:1", true},
      {R"({"dst":null,"proto":"udp"})", "udp", "", true},
      {R"({"dst":"h:1","proto":5})", "", "", false},
      {R"({"dst":["h:1"]})", "", "", false},
      {R"(["dst"])", "", "", false},
      {R"({"dst":"h:1"} trailing)", "", "", false},
      {R"(not json)", "", "", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_preface(c.line);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(decoded->proto, c.proto) << c.line;
      EXPECT_EQ(decoded->dst, c.dst) << c.line;
    }
  }
}

TEST(Preface, EncodeSortsKeysAndEscapes) {
  auto encoded = encodePreface({{"tunnel_id", "t1"}, {"proto", "udp"}, {"dst", "127.0.0.1:53"}});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, "{\"dst\":\"127.0.0.1:53\",\"proto\":\"udp\",\"tunnel_id\":\"t1\"}\n");
  auto escaped = encodePreface({{"dst", "a\"b\\c\n"}});
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, "{\"dst\":\"a\\\"b\\\\c\\n\"}\n");
}

TEST(SetupReply, ExactBytes) {
  EXPECT_EQ(std::string(kSetupOK),
            std::string("\x7B\x22\x6F\x6B\x22\x3A\x74\x72\x75\x65\x7D\x0A", 12));
  EXPECT_EQ(setup_error_reply(support::Error("dial tcp 1.2.3.4:5: connect: \"refused\"")),
            "{\"error\":\"dial tcp 1.2.3.4:5: connect: \\\"refused\\\"\",\"ok\":false}\n");
}

TEST(IsBenignCopyError, Table) {
  struct Case {
    std::optional<support::Error> error;
    bool benign;
  };
  std::vector<Case> cases = {
      {std::nullopt, true},
      {support::from_code(support::Errc::end_of_stream), true},
      {support::wrap("copy", support::from_code(support::Errc::closed_pipe)), true},
      {support::Error("x", quorvantis::net::WsErrc::closed_connection), true},
      {tcp_error("read", "1.2.3.4:5", boost::asio::error::connection_reset), true},
      {tcp_error("read", "1.2.3.4:5", boost::asio::error::eof), true},
      {support::Error("write: broken pipe", quorvantis::net::WsErrc::connection_lost), true},
      {support::Error("websocket: close 1006 (abnormal closure): unexpected EOF",
                      quorvantis::net::WsErrc::close_received),
       true},
      {support::wrap("read", support::from_code(support::Errc::unexpected_end_of_stream)), true},
      {support::Error("reset", std::make_error_code(std::errc::connection_reset)), true},
      {support::Error("pipe", std::make_error_code(std::errc::broken_pipe)), true},
      // Text alone decides nothing: only codes classify.
      {support::Error("read tcp 1.2.3.4:5: connection reset by peer"), false},
      {support::Error("smux: stream closed"), false},
      {support::Error("stream preface missing or empty dst"), false},
      {support::Error("dial tcp 1.2.3.4:5: connect: connection refused"), false},
      {support::Error("eof in lower case"), false},
      {support::from_code(support::Errc::timeout), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBenignCopyError(c.error ? &*c.error : nullptr), c.benign)
        << (c.error ? c.error->message() : "none");
  }
}

TEST(BackendStateReporter, PrintsOncePerChangeAndTarget) {
  auto report = NewBackendStateReporter();
  support::Error refused("connection refused");
  ::testing::internal::CaptureStdout();
  report("a:1", nullptr);   // first success: silent
  report("a:1", &refused);  // change: unreachable
  report("a:1", &refused);  // no change
  report("b:2", &refused);  // other target, own state
  report("a:1", nullptr);   // change: reachable
  report("a:1", nullptr);   // no change
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "⚠️  Backend unreachable for a:1 — start your backend\n"
            "⚠️  Backend unreachable for b:2 — start your backend\n"
            "✅ Backend reachable for a:1\n");
}

TEST(DescriptorBackoff, PausesDoubleWhileShortagesGoOnAndStartAfreshAfterAGoodStream) {
  using Clock = DescriptorBackoff::Clock;
  const Clock::time_point t0 = Clock::now();
  DescriptorBackoff backoff(milliseconds(50), milliseconds(150));
  EXPECT_LE(backoff.resume_at(), t0);  // nothing to wait for at first
  backoff.on_stream_end(true, t0);
  EXPECT_EQ(backoff.resume_at(), t0 + milliseconds(50));
  // Streams accepted before the pause fail too; they do not lengthen it.
  backoff.on_stream_end(true, t0 + milliseconds(10));
  EXPECT_EQ(backoff.resume_at(), t0 + milliseconds(50));
  backoff.on_stream_end(true, t0 + milliseconds(50));
  EXPECT_EQ(backoff.resume_at(), t0 + milliseconds(150));
  backoff.on_stream_end(true, t0 + milliseconds(150));
  EXPECT_EQ(backoff.resume_at(), t0 + milliseconds(300));  // capped at 150
  backoff.on_stream_end(false, t0 + milliseconds(300));
  backoff.on_stream_end(true, t0 + milliseconds(400));
  EXPECT_EQ(backoff.resume_at(), t0 + milliseconds(450));
}

TEST(DescriptorBackoff, ShortageIsToldByCodeNotByText) {
  namespace ae = asio::error;
  EXPECT_TRUE(IsOutOfDescriptors(tcp_error("connect", "h:1", ae::no_descriptors)));
  EXPECT_TRUE(IsOutOfDescriptors(support::wrap(
      "dial",
      support::Error("x", std::make_error_code(std::errc::too_many_files_open_in_system)))));
  EXPECT_FALSE(IsOutOfDescriptors(support::Error("dial tcp h:1: connect: too many open files")));
  EXPECT_FALSE(IsOutOfDescriptors(tcp_error("connect", "h:1", ae::connection_refused)));
}

}  // namespace
}  // namespace quorvantis::dataplane
