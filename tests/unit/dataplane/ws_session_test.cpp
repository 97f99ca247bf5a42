/*
 * Covers the path from a server address to a live multiplexed session over WebSocket: building the
 * URL, hiding its token, spacing out redials and sharing one session. The manager tests run
 * against a relay on the same io_context, which can be told to refuse upgrades. EnsureSession
 * hands out the live session or dials until one is up, and Close ends this for good, including for
 * callers that are still waiting. CreateDataPlaneSession is the single attempt without retries, so
 * its errors reach the caller directly.
 */
#include "dataplane/ws_session.hpp"

#include <gtest/gtest.h>

#include "unit/dataplane/relay_peer.hpp"

namespace quorvantis::dataplane {
namespace {

using namespace quorvantis::testing;
using std::chrono::milliseconds;

TEST(BuildWebSocketURL, Table) {
  struct Case {
    std::string server, tunnel, token, url, origin, error;
  };
  // In the second row https becomes wss, /api gives way to /ws, and x=1 is kept and sorted in with
  // auth, mode and tunnel_id. The origin keeps the http or https scheme but loses path and query.
  // "localhost:8080" is refused because it lacks a scheme and slashes.
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "abc", "", "ws://127.0.0.1:8080/ws?mode=data&tunnel_id=abc",
       "http://127.0.0.1:8080", ""},
      {"https://192.0.2.10:8443/api?x=1", "t1", "abc",
       "wss://192.0.2.10:8443/ws?auth=abc&mode=data&tunnel_id=t1&x=1", "https://192.0.2.10:8443",
       ""},
      // Blank tokens are left out, surrounding blanks trimmed.
      {"http://h", "t", "   ", "ws://h/ws?mode=data&tunnel_id=t", "http://h", ""},
      {"http://h", "t", " tok ", "ws://h/ws?auth=tok&mode=data&tunnel_id=t", "http://h", ""},
      // Path replaced, own mode replaced, other parameters kept and sorted.
      {"HTTPS://h:1/api/x?mode=old&b=2+3&a=%2F", "t", "",
       "wss://h:1/ws?a=%2F&b=2+3&mode=data&tunnel_id=t", "https://h:1", ""},
      {"http://[::1]:9/", "id with space", "", "ws://[::1]:9/ws?mode=data&tunnel_id=id+with+space",
       "http://[::1]:9", ""},
      {"ftp://127.0.0.1", "t", "", "", "", "unsupported server scheme: ftp"},
      {"https:///x", "t", "", "", "", "invalid server url"},
      {"localhost:8080", "t", "", "", "", "invalid server url"},
  };
  for (const auto& c : cases) {
    auto built = buildWebSocketURL(c.server, c.tunnel, c.token);
    // An empty error field marks a row that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(built.has_value()) << c.server << ": " << built.error().message();
      EXPECT_EQ(built->url, c.url) << c.server;
      EXPECT_EQ(built->origin, c.origin) << c.server;
    } else {
      ASSERT_FALSE(built.has_value()) << c.server;
      EXPECT_EQ(built.error().message(), c.error) << c.server;
    }
  }
  auto unparsable = buildWebSocketURL("http://[::1", "t", "");
  ASSERT_FALSE(unparsable.has_value());
  // The unclosed bracket fails in parsing, before the check for a missing host or scheme, so it
  // must not carry that check's message. The exact text is left open.
  EXPECT_NE(unparsable.error().message(), "invalid server url");
}

TEST(BuildWebSocketURL, RedactionHidesOnlyTheToken) {
  EXPECT_EQ(RedactDataPlaneURL("wss://h/ws?auth=s3cret&mode=data&tunnel_id=t"),
            "wss://h/ws?auth=REDACTED&mode=data&tunnel_id=t");
  // The name must match in full, so xauth keeps its value, and the token is also found as the last
  // parameter.
  EXPECT_EQ(RedactDataPlaneURL("ws://h/ws?mode=data&xauth=1&auth=zz"),
            "ws://h/ws?mode=data&xauth=1&auth=REDACTED");
}

TEST(Backoff, DoublesUpToTheLargest) {
  using std::chrono::seconds;
  std::vector<Duration> waits;
  Duration current = seconds(1);
  for (int i = 0; i < 7; ++i) {
    waits.push_back(current);
    // Each wait is recorded before the next is worked out. After 16 seconds doubling would give
    // 32, which is cut to 30 and stays there.
    current = nextBackoff(current, seconds(30));
  }
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                          seconds(16), seconds(30), seconds(30)}));
}

// Redials take milliseconds here, and the cap of 40 is reached after two doublings of 10. The dial
// timeout stays at seconds so that a slow machine does not turn a good dial into a failure.
DataPlaneTimings fast_timings() {
  DataPlaneTimings t;
  t.dial_timeout = std::chrono::seconds(5);
  t.backoff_initial = milliseconds(10);
  t.backoff_max = milliseconds(40);
  t.backoff_poll = milliseconds(2);
  t.close_timeout = milliseconds(100);
  return t;
}

TEST(Manager, RedialsWithBackoffAfterRefusedUpgrades) {
  asio::io_context io;
  RelayPeer relay(io);
  // Four upgrades are refused with status 403, and the fifth goes through.
  relay.peer.refuse_with(403, 4);
  auto manager = NewManager(io.get_executor(), relay.server_url(), "t1", "tok",
                            config::RuntimeSettings{}, fast_timings());
  // Results are carried out of the coroutine and asserted afterwards, because the ASSERT macros
  // contain a plain return, which a coroutine does not allow.
  SessionPtr first, second, third;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto got = co_await manager->EnsureSession();
    if (got) first = *got;
    // A live session is handed out again without dialling.
    auto again = co_await manager->EnsureSession();
    if (again) second = *again;
    // Once it is closed, the next call dials a new one at once.
    co_await first->close();
    auto fresh = co_await manager->EnsureSession();
    if (fresh) third = *fresh;
    co_await manager->Close();
  }));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, third);
  // Four refusals give four waits. The dial after first was closed adds none, so the backoff does
  // not carry over to a lost session.
  EXPECT_EQ(manager->backoff_waits(), (std::vector<Duration>{milliseconds(10), milliseconds(20),
                                                             milliseconds(40), milliseconds(40)}));
  // Four refused connections, one for first and one for third make six; second reused the session
  // of first.
  EXPECT_EQ(relay.peer.connections(), 6);
  // The upgrade carries the Origin and the token only in the query.
  const auto& request = relay.peer.requests().back();
  EXPECT_EQ(request[beast::http::field::origin], relay.server_url());
  EXPECT_EQ(std::string(request.target()), "/ws?auth=tok&mode=data&tunnel_id=t1");
  EXPECT_EQ(request.count(beast::http::field::cookie), 0u);
  EXPECT_EQ(request.count(beast::http::field::authorization), 0u);
}

TEST(Manager, ConcurrentCallersShareOneDial) {
  asio::io_context io;
  RelayPeer relay(io);
  auto manager = NewManager(io.get_executor(), relay.server_url(), "t1", "",
                            config::RuntimeSettings{}, fast_timings());
  SessionPtr a, b;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    // The spawned coroutine writes to this flag and to b by reference. Waiting for it keeps the
    // frame alive, and it also keeps Close from stopping a call that is still under way.
    bool b_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto got = co_await manager->EnsureSession();
          if (got) b = *got;
          b_done = true;
        },
        asio::detached);
    auto got = co_await manager->EnsureSession();
    if (got) a = *got;
    while (!b_done) co_await Sleep(milliseconds(5));
    co_await manager->Close();
  }));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b);
  // Equal sessions alone do not show that a second connection was not opened and thrown away, so
  // the relay's count is checked too.
  EXPECT_EQ(relay.peer.connections(), 1);
}

TEST(Manager, CloseEndsABackoffWaitAndStopsForGood) {
  asio::io_context io;
  RelayPeer relay(io);
  relay.peer.refuse_with(503);
  auto timings = fast_timings();
  timings.backoff_initial = std::chrono::hours(1);  // only Close can end this wait
  auto manager = NewManager(io.get_executor(), relay.server_url(), "t1", "",
                            config::RuntimeSettings{}, timings);
  std::string waiting_result, later_result;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto got = co_await manager->EnsureSession();
          waiting_result = got ? "session" : got.error().message();
          done = true;
        },
        asio::detached);
    while (manager->backoff_waits().empty()) co_await Sleep(milliseconds(5));
    // A recorded wait means that the first dial has already been refused, so Close meets the
    // caller in its backoff and not in the dial.
    co_await manager->Close();
    while (!done) co_await Sleep(milliseconds(5));
    // A closed manager answers later calls with the same "stopped" and does not dial again.
    auto later = co_await manager->EnsureSession();
    later_result = later ? "session" : later.error().message();
  }));
  EXPECT_EQ(waiting_result, "stopped");
  EXPECT_EQ(later_result, "stopped");
}

// A bad address cannot get better by waiting, so EnsureSession returns instead of entering the
// backoff loop. It gives its own general message, whereas CreateDataPlaneSession names the scheme.
TEST(Manager, UnusableServerURLFailsAtOnce) {
  asio::io_context io;
  auto manager = NewManager(io.get_executor(), "ftp://127.0.0.1", "t1", "",
                            config::RuntimeSettings{}, fast_timings());
  std::string result;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto got = co_await manager->EnsureSession();
    result = got ? "session" : got.error().message();
  }));
  EXPECT_EQ(result, "invalid websocket url");
}

TEST(CreateDataPlaneSession, ReportsDialAndConfigurationErrors) {
  asio::io_context io;
  RelayPeer relay(io);
  std::string refused, bad_config, scheme;
  bool opened = false;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    // The good dial has to come first, as the relay is switched to refusing further down.
    auto ok = co_await CreateDataPlaneSession(relay.server_url(), "t", "", {}, fast_timings());
    if (ok) {
      // The state is read before cleanup, which ends the session.
      opened = !ok->session()->is_closed();
      co_await ok->cleanup();
    }
    config::RuntimeSettings zero_keepalive;
    // The keep-alive interval must be above zero. This is reported under the "smux client" prefix,
    // which tells it apart from a dial error.
    zero_keepalive.SmuxKeepAliveInterval = Duration::zero();
    auto bad = co_await CreateDataPlaneSession(relay.server_url(), "t", "", zero_keepalive,
                                               fast_timings());
    bad_config = bad ? "session" : bad.error().message();
    relay.peer.refuse_with(401);
    auto no = co_await CreateDataPlaneSession(relay.server_url(), "t", "", {}, fast_timings());
    refused = no ? "session" : no.error().message();
    auto ftp = co_await CreateDataPlaneSession("ftp://x", "t", "", {}, fast_timings());
    scheme = ftp ? "session" : ftp.error().message();
  }));
  EXPECT_TRUE(opened);
  EXPECT_EQ(bad_config, "smux client: keep-alive interval must be positive");
  // Only the beginning is fixed, so details after the handshake error may vary.
  EXPECT_TRUE(refused.starts_with("ws dial: websocket: bad handshake")) << refused;
  EXPECT_EQ(scheme, "unsupported server scheme: ftp");
}

}  // namespace
}  // namespace quorvantis::dataplane
