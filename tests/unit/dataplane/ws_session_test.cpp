/*
 * Checks how a data-plane client reaches its relay and keeps one session to it: the URL and Origin
 * it dials, the back-off arithmetic, the words for losses and dial failures, and the Manager that
 * dials, shares, probes and replaces sessions. The Manager tests run client coroutines on an
 * io_context against a test relay, with limits mostly in milliseconds and, for wake-ups, injected
 * clocks. Coroutines store what they saw in locals of the test body, and the ASSERT checks on them
 * follow once RunClient returns. The list from backoff_waits() is the main evidence: it shows
 * which schedule a dial followed and whether it waited at all.
 */
#include "dataplane/ws_session.hpp"

#include <gtest/gtest.h>

#include "support/condition.hpp"

#include "unit/dataplane/relay_peer.hpp"

namespace quorvantis::dataplane {
namespace {

using namespace quorvantis::testing;
using std::chrono::milliseconds;

TEST(BuildWebSocketURL, Table) {
  // An empty error marks a case that must succeed; in the others url and origin stay empty and are
  // not compared.
  struct Case {
    std::string server, tunnel, token, url, origin, error;
  };
  // http turns into ws and https into wss, the server's path gives way to /ws, and the query comes
  // out ordered by key: /api?x=1 with token abc yields auth, mode, tunnel_id, x. The Origin keeps
  // the http or https scheme with host and port, without a path. localhost:8080 has no // and so
  // no host, which makes it an invalid URL and not an unsupported scheme.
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
    if (c.error.empty()) {
      ASSERT_TRUE(built.has_value()) << c.server << ": " << built.error().message();
      EXPECT_EQ(built->url, c.url) << c.server;
      EXPECT_EQ(built->origin, c.origin) << c.server;
    } else {
      ASSERT_FALSE(built.has_value()) << c.server;
      EXPECT_EQ(built.error().message(), c.error) << c.server;
    }
  }
  // The bracket of the IPv6 host is not closed, so parsing itself fails. The wording is left open;
  // it must only differ from the message for a URL that parses but has no host.
  auto unparsable = buildWebSocketURL("http://[::1", "t", "");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_NE(unparsable.error().message(), "invalid server url");
}

TEST(Backoff, DoublesUpToTheLargest) {
  using std::chrono::seconds;
  std::vector<Duration> waits;
  Duration current = seconds(1);
  // Each wait is stored before the step, so the list starts with the initial value. After 16 s
  // doubling would give 32 s, which the limit cuts to 30 s, and the seventh entry shows that it
  // stays there.
  for (int i = 0; i < 7; ++i) {
    waits.push_back(current);
    current = nextBackoff(current, seconds(30));
  }
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                          seconds(16), seconds(30), seconds(30)}));
}

TEST(Backoff, JitterShortensEachWaitByUpToTheShare) {
  using std::chrono::seconds;
  struct Case {
    Duration wait;
    double jitter, random;
    Duration expected;
  };
  // The expected value is wait * (1 - jitter * random): 10 s * (1 - 0.2 * 0.5) = 9 s. With
  // 0.999999 the cut is 1.999998 s, which leaves 8 s and 2 µs. A random of 7.0 counts as 1, giving
  // 8 s, and a jitter of 3.0 counts as 1, giving zero.
  const Case cases[] = {
      {seconds(10), 0.2, 0.0, seconds(10)},
      {seconds(10), 0.2, 0.5, seconds(9)},
      {seconds(10), 0.2, 0.999999, milliseconds(8000) + std::chrono::microseconds(2)},
      {seconds(10), 0.0, 0.7, seconds(10)},
      // Out-of-range inputs are clamped: never longer than the wait, never negative.
      {seconds(10), 0.2, 7.0, seconds(8)},
      {seconds(10), 3.0, 1.0, Duration::zero()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JitteredWait(c.wait, c.jitter, c.random), c.expected) << c.jitter << " " << c.random;
  }
}

TEST(SessionLoss, DescribedAndCountedByCodeAndCloseMessage) {
  using support::Errc;
  struct Case {
    support::Error error;
    std::optional<net::WsCloseStatus> close;
    std::string expected;
    std::string_view counted;  // the metrics' bounded word
  };
  // The first two cases carry the same end_of_stream error, so the close status alone tells them
  // apart: 1000 is a normal close, while 1006 stands for a connection that ended without a close
  // frame. Errors with no word of their own, such as a protocol error, are counted as reset. The
  // last case shows a control byte written out as an escape, so that it cannot reach a log raw.
  const Case cases[] = {
      {support::from_code(Errc::end_of_stream), net::WsCloseStatus{1000, ""},
       "closed by the relay (close 1000): EOF", "closed"},
      {support::from_code(Errc::end_of_stream), net::WsCloseStatus{1006, ""},
       "connection lost: EOF", "reset"},
      {support::from_code(std::make_error_code(std::errc::connection_reset)), std::nullopt,
       "connection lost: " + std::make_error_code(std::errc::connection_reset).message(), "reset"},
      {support::from_code(Errc::peer_silent), std::nullopt,
       "nothing received for a keepalive timeout: keepalive timeout", "keepalive"},
      {support::from_code(Errc::invalid_protocol), std::nullopt, "protocol error: invalid protocol",
       "reset"},
      {support::Error("websocket read: i/o timeout", support::make_error_code(Errc::timeout)),
       std::nullopt, "timed out: websocket read: i/o timeout", "timeout"},
      {support::Error("odd\x1b"), std::nullopt, "transport error: odd\\x1b", "reset"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeSessionLoss(c.error, c.close), c.expected);
    EXPECT_EQ(SessionLossReason(c.error, c.close), c.counted) << c.expected;
  }
}

TEST(SessionLoss, DialFailuresCountedInBoundedWords) {
  using support::Errc;
  // Words come from the error's code, not its text, so the metric keeps a small set of values. An
  // error without a known code falls back to \"error\".
  EXPECT_EQ(
      DialFailureReason(support::from_code(std::make_error_code(std::errc::connection_refused))),
      "refused");
  EXPECT_EQ(DialFailureReason(support::from_code(Errc::timeout)), "timeout");
  EXPECT_EQ(DialFailureReason(support::from_code(net::WsErrc::bad_handshake)), "rejected");
  EXPECT_EQ(DialFailureReason(support::Error("something else")), "error");
}

// Short limits shared by the Manager tests. A random of 0 takes nothing off a wait, so back-off
// lists can be compared exactly, and with watch_network off a network change on the test host
// cannot cause a probe that a test did not ask for.
DataPlaneTimings fast_timings() {
  DataPlaneTimings t;
  t.dial_timeout = std::chrono::seconds(5);
  t.close_timeout = milliseconds(100);
  t.jitter_random = [] { return 0.0; };
  t.watch_network = false;
  return t;
}

// Gives the schedule 10, 20, 40, 40 ms and so on, short enough to run through for real.
config::RuntimeSettings fast_backoff() {
  config::RuntimeSettings settings;
  settings.BackoffInitial = milliseconds(10);
  settings.BackoffMax = milliseconds(40);
  return settings;
}

TEST(Manager, RedialsWithBackoffAfterRefusedUpgrades) {
  asio::io_context io;
  RelayPeer relay(io);
  // Four refusals make the fifth dial the first to succeed, after waits of 10, 20, 40 and 40 ms.
  relay.peer.refuse_with(403, 4);
  auto manager = NewManager(io.get_executor(), relay.server_url(), "t1", "tok", fast_backoff(),
                            fast_timings());
  SessionPtr first, second, third;
  // gtest's ASSERT macros contain a plain return, which a coroutine may not have. Results are
  // therefore carried out through captured locals and asserted after RunClient.
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto got = co_await manager->EnsureSession();
    if (got) first = *got;
    // A live session is handed out again without dialling.
    auto again = co_await manager->EnsureSession();
    if (again) second = *again;
    // Closed before it lived: the next dial waits the back-off reached.
    co_await first->close();
    auto fresh = co_await manager->EnsureSession();
    if (fresh) third = *fresh;
    co_await manager->Close();
  }));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, third);
  // Four waits follow the four refusals. The fifth belongs to the dial after first was closed:
  // that session was too short-lived to reset the schedule, so the wait stays at the 40 ms limit.
  EXPECT_EQ(manager->backoff_waits(),
            (std::vector<Duration>{milliseconds(10), milliseconds(20), milliseconds(40),
                                   milliseconds(40), milliseconds(40)}));
  // Four refused upgrades, the first session and its replacement make six; the repeated
  // EnsureSession adds none.
  EXPECT_EQ(relay.peer.connections(), 6);
  // The upgrade carries the Origin and the token only in the query.
  const auto& request = relay.peer.requests().back();
  EXPECT_EQ(request[beast::http::field::origin], relay.server_url());
  EXPECT_EQ(std::string(request.target()), "/ws?auth=tok&mode=data&tunnel_id=t1");
  EXPECT_EQ(request.count(beast::http::field::cookie), 0u);
  EXPECT_EQ(request.count(beast::http::field::authorization), 0u);
}

TEST(Manager, JitterShortensTheWaits) {
  asio::io_context io;
  RelayPeer relay(io);
  relay.peer.refuse_with(503, 3);
  auto timings = fast_timings();
  // A fixed random makes the shortening exact: half of the jitter share, which with the default
  // timings is a tenth of each wait.
  timings.jitter_random = [] { return 0.5; };
  auto settings = fast_backoff();
  settings.BackoffInitial = milliseconds(100);
  settings.BackoffMax = milliseconds(300);
  auto manager = NewManager(io.get_executor(), relay.server_url(), "t1", "", settings, timings);
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    (void)co_await manager->EnsureSession();
    co_await manager->Close();
  }));
  // The schedule underneath is 100, 200 and 300 ms, each shortened by a tenth. The 180 shows that
  // doubling starts from the full 100 and not from the shortened 90, which would give 162. The 270
  // shows that the limit is applied before the jitter.
  EXPECT_EQ(manager->backoff_waits(),
            (std::vector<Duration>{milliseconds(90), milliseconds(180), milliseconds(270)}));
}

// The relay ends the session from its side: the client's session closes at
// once (no keepalive wait), its streams end, and since it lived, the next
// dial is immediate and the schedule starts afresh.
TEST(Manager, ATransportFailureClosesTheSessionAtOnceAndRestartsTheSchedule) {
  asio::io_context io;
  RelayPeer relay(io);
  auto timings = fast_timings();
  timings.backoff_reset_after = milliseconds(50);
  auto settings = fast_backoff();  // keepalive 25 s / 60 s: it plays no part here
  relay.peer.refuse_with(503, 2);
  auto manager = NewManager(io.get_executor(), relay.server_url(), "t1", "", settings, timings);
  SessionPtr first, second;
  std::optional<support::Error> failure;
  bool stream_ended = false;
  Duration closed_after{};
  std::vector<Duration> waits_before_loss;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto got = co_await manager->EnsureSession();
    if (!got) co_return;
    first = *got;
    // The relay's end opens a stream and the client accepts it, so that there is a live stream
    // whose end can be observed when the session goes down.
    auto peer = co_await relay.wait_session();
    auto opened = co_await peer->open();
    if (!opened) co_return;
    auto accepted = co_await first->accept();
    if (!accepted) co_return;
    co_await Sleep(milliseconds(100));  // lives past backoff_reset_after
    // Copied here because the Manager's own list goes on growing with the redials after the loss.
    waits_before_loss = manager->backoff_waits();
    // Two more refusals make the schedule visible. If the redial connected at the first try, no
    // wait would be recorded and a fresh schedule could not be told from a continued one.
    relay.peer.refuse_with(503, 2);
    relay.session.reset();
    const auto lost = std::chrono::steady_clock::now();
    (void)co_await peer->close();
    char byte = 0;
    // Nothing is sent on this stream, so the read returns only when the stream ends.
    auto read = co_await (*accepted)->read_some(asio::buffer(&byte, 1));
    stream_ended = !read.has_value();
    while (!first->is_closed()) co_await Sleep(milliseconds(1));
    closed_after = std::chrono::steady_clock::now() - lost;
    failure = first->failure();
    auto fresh = co_await manager->EnsureSession();
    if (fresh) second = *fresh;
    co_await manager->Close();
  }));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(stream_ended);
  // Far below the 25 s keepalive interval, so a session that noticed the loss through its
  // keepalive would fail here.
  EXPECT_LT(closed_after, std::chrono::seconds(2));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(support::has_condition(*failure, support::Cond::connection_closed))
      << failure->message();
  EXPECT_EQ(waits_before_loss, (std::vector<Duration>{milliseconds(10), milliseconds(20)}));
  // After the loss: dialled at once (refused), then 10 and 20 ms again.
  EXPECT_EQ(manager->backoff_waits(), (std::vector<Duration>{milliseconds(10), milliseconds(20),
                                                             milliseconds(10), milliseconds(20)}));
}

// A relay that takes the connection but never reads it: pings go
// unanswered. A wake-up (the injected clocks jump) makes the Manager probe
// the session; the probe fails within its limit, closes the session, and the
// dial follows without a back-off wait. A relay that answers passes the
// probe and keeps its session.
TEST(Manager, AWakeUpProbesTheSessionAndAnUnansweredProbeRedials) {
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "answering relay" : "silent relay");
    asio::io_context io;
    AnsweringOrSilentRelay relay(io, answering);
    const std::string& url = relay.url;
    // Declared before the Manager, whose timings hold a reference to it through the lambda below,
    // so it is destroyed after the Manager's local handle.
    support::platform::WakeClocks clocks;
    auto timings = fast_timings();
    // The Manager looks at the clocks every 10 ms and takes a gap above the 500 ms slack for a
    // wake-up. The slack is wide enough that a late tick on a busy machine is not mistaken for
    // one, and the 30 s jump below is far beyond it.
    timings.wake_tick = milliseconds(10);
    timings.wake_slack = milliseconds(500);
    timings.probe_timeout = milliseconds(300);
    timings.wake_clocks = [&clocks] { return clocks; };
    auto manager = NewManager(io.get_executor(), url, "t1", "", fast_backoff(), timings);
    SessionPtr first, second;
    bool closed_by_probe = false;
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      auto got = co_await manager->EnsureSession();
      if (!got) co_return;
      first = *got;
      co_await Sleep(milliseconds(50));
      // About five ticks have passed while the injected clocks stood still.
      EXPECT_EQ(manager->probes(), 0u);  // ticks on time: no probe
      // The process was stopped for 30 s.
      clocks.awake += std::chrono::seconds(30);
      clocks.total += std::chrono::seconds(30);
      const auto woke = std::chrono::steady_clock::now();
      while (manager->probes() == 0) co_await Sleep(milliseconds(2));
      // The 800 ms leave room for the 300 ms probe limit. With an answering relay the loop runs
      // its full time, which shows that the session outlives the limit and is not merely closed
      // late.
      while (!first->is_closed() && std::chrono::steady_clock::now() - woke < milliseconds(800)) {
        co_await Sleep(milliseconds(5));
      }
      closed_by_probe = first->is_closed();
      auto fresh = co_await manager->EnsureSession();
      if (fresh) second = *fresh;
      co_await manager->Close();
    }));
    // One jump leads to one probe, although many ticks follow it.
    EXPECT_EQ(manager->probes(), 1u);
    EXPECT_EQ(closed_by_probe, !answering);
    if (answering) {
      EXPECT_EQ(first, second);
    } else {
      EXPECT_NE(first, second);
      EXPECT_EQ(relay.silent_relay.connections(), 2);
    }
    EXPECT_TRUE(manager->backoff_waits().empty());
  }
}

// A regular ping whose pong does not come within the ping's write limit
// (data written into a silent cut waits for the kernel's retransmissions):
// the session is closed and dialled again at once. Pongs that come keep it.
TEST(Manager, ARegularPingLeftUnansweredRedialsAtOnce) {
  for (const bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "answering relay" : "silent relay");
    asio::io_context io;
    AnsweringOrSilentRelay relay(io, answering);
    const std::string& url = relay.url;
    auto timings = fast_timings();
    timings.wake_tick = milliseconds(10);
    auto settings = fast_backoff();
    // A first ping after about 40 ms that gets no pong within 150 ms should end the session near
    // 190 ms, well inside the 800 ms watched below. An answering relay has to keep the session
    // through many pings in that time.
    settings.PingInterval = milliseconds(40);
    settings.PingTimeout = milliseconds(150);
    auto manager = NewManager(io.get_executor(), url, "t1", "", settings, timings);
    SessionPtr first, second;
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      auto got = co_await manager->EnsureSession();
      if (!got) co_return;
      first = *got;
      const auto start = std::chrono::steady_clock::now();
      while (!first->is_closed() && std::chrono::steady_clock::now() - start < milliseconds(800)) {
        co_await Sleep(milliseconds(5));
      }
      auto fresh = co_await manager->EnsureSession();
      if (fresh) second = *fresh;
      co_await manager->Close();
    }));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first == second, answering);
    if (!answering) {
      EXPECT_EQ(relay.silent_relay.connections(), 2);
    }
    EXPECT_EQ(manager->probes(), 0u);  // no wake-up, no network change
    EXPECT_TRUE(manager->backoff_waits().empty());
  }
}

// Dials that never reached the relay (the connect went unanswered) are
// retried on the short schedule, each connect within its own limit; a relay
// host that answers the connect with a refusal gets the back-off.
TEST(Manager, DialsThatNeverReachedTheRelayRetrySoon) {
  struct Case {
    const char* name;
    bool reaches_relay;
  };
  for (const Case& c : {Case{"connect unanswered", false}, Case{"connect refused", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    UnansweringListener listener(io);
    // Read before the acceptor may be closed, because the refused case still needs a port that was
    // just in use.
    const std::string port = listener.port();
    if (c.reaches_relay) listener.acceptor.close();  // nothing listens: refused
    auto timings = fast_timings();
    timings.connect_attempt_timeout = milliseconds(30);
    // The short schedule (5, 10 ms) and the back-off (60, 120 ms) share no value, so the recorded
    // waits alone tell which one was followed.
    timings.unreachable_retry_initial = milliseconds(5);
    timings.unreachable_retry_max = milliseconds(10);
    auto settings = fast_backoff();
    settings.BackoffInitial = milliseconds(60);
    settings.BackoffMax = milliseconds(120);
    auto manager =
        NewManager(io.get_executor(), "http://127.0.0.1:" + port, "t1", "", settings, timings);
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // EnsureSession goes on dialling until it has a session or the Manager is closed, and here
      // no dial can succeed. This second coroutine closes the Manager after 400 ms so that the
      // await below returns.
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            co_await Sleep(milliseconds(400));
            co_await manager->Close();
          },
          asio::detached);
      auto got = co_await manager->EnsureSession();
      EXPECT_FALSE(got.has_value());
    }));
    const auto& waits = manager->backoff_waits();
    // How many waits fit into 400 ms depends on the machine, so only the first three are compared.
    // The slower case begins its third wait after about 60 + 120 = 180 ms.
    ASSERT_GE(waits.size(), 3u);
    const std::vector<Duration> expected =
        c.reaches_relay
            ? std::vector<Duration>{milliseconds(60), milliseconds(120), milliseconds(120)}
            : std::vector<Duration>{milliseconds(5), milliseconds(10), milliseconds(10)};
    EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + 3), expected);
  }
}

// A wake-up that comes while a dial is under way (no session to probe) is
// kept for the wait that follows that dial's failure and ends it at once,
// as one that comes during the wait does; without one, the wait runs on.
TEST(Manager, AWakeUpDuringADialEndsTheWaitThatFollows) {
  struct Case {
    const char* name;
    bool wake_up;
    std::size_t waits;  // begun before the end
  };
  // Woken at 100 ms, the first dial still runs to its 300 ms limit. Its wait then ends at once,
  // the second dial fails near 600 ms and begins a second wait, so two are counted at 900 ms.
  // Without the wake-up, the first one-hour wait is still running.
  for (const Case& c : {Case{"woken while dialling", true, 2}, Case{"no wake-up", false, 1}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    UnansweringListener listener(io);  // each connect hangs until its limit
    support::platform::WakeClocks clocks;
    auto timings = fast_timings();
    timings.connect_attempt_timeout = milliseconds(300);
    // Only a wake-up can end these waits within the test.
    timings.unreachable_retry_initial = std::chrono::hours(1);
    timings.unreachable_retry_max = std::chrono::hours(1);
    timings.wake_tick = milliseconds(10);
    timings.wake_slack = milliseconds(500);
    timings.wake_clocks = [&clocks] { return clocks; };
    auto manager = NewManager(io.get_executor(), "http://127.0.0.1:" + listener.port(), "t1", "",
                              fast_backoff(), timings);
    std::size_t waits_at_end = 0;
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await Sleep(milliseconds(100));  // the first dial's connect hangs
            if (c.wake_up) {
              clocks.awake += std::chrono::seconds(30);
              clocks.total += std::chrono::seconds(30);
            }
            co_await Sleep(milliseconds(800));  // the second dial, if any, has failed
            // A wait is listed when it begins, not when it ends, so the one under way is included.
            waits_at_end = manager->backoff_waits().size();
            co_await manager->Close();
          },
          asio::detached);
      auto got = co_await manager->EnsureSession();
      EXPECT_FALSE(got.has_value());
    }));
    EXPECT_EQ(waits_at_end, c.waits);
    EXPECT_EQ(manager->probes(), 0u);  // nothing to probe
  }
}

// Accepts connections and never answers on them: a dial hangs in its upgrade.
struct SilentRelay {
  explicit SilentRelay(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // An error, such as the abort when the acceptor closes, ends the chain before the object is
      // touched again.
      if (ec) return;
      // The socket has to be kept: destroying it would close the connection, and the dial would
      // fail instead of hanging.
      held.push_back(std::move(socket));
      accept();
    });
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }

  tcp::acceptor acceptor;
  std::vector<tcp::socket> held;
};

TEST(Manager, AWakeUpGivesUpADialThatHasRunLongEnough) {
  struct Case {
    const char* name;
    milliseconds woken_at;  // after the first dial began
    std::size_t dials;      // seen by the relay before the end
  };
  // With dial_restart_after at 200 ms, a dial woken at 400 ms is cut and started again, giving two
  // connections. One woken at 50 ms is kept, and it still is the only one 700 ms later, so its age
  // counts at the moment of the wake-up and is not looked at again once it passes the limit.
  for (const Case& c : {Case{"dial older than the limit", milliseconds(400), 2},
                        Case{"dial younger than the limit", milliseconds(50), 1}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SilentRelay relay(io);
    support::platform::WakeClocks clocks;
    auto timings = fast_timings();
    timings.dial_timeout = std::chrono::hours(1);  // only a cut or Close ends a dial
    timings.dial_restart_after = milliseconds(200);
    timings.wake_tick = milliseconds(10);
    timings.wake_slack = milliseconds(500);
    timings.wake_clocks = [&clocks] { return clocks; };
    auto manager = NewManager(io.get_executor(), "http://127.0.0.1:" + relay.port(), "t1", "",
                              fast_backoff(), timings);
    std::size_t dials_at_end = 0;
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await Sleep(c.woken_at);
            clocks.awake += std::chrono::seconds(30);
            clocks.total += std::chrono::seconds(30);
            co_await Sleep(milliseconds(700));
            dials_at_end = relay.held.size();
            co_await manager->Close();  // ends the dial still hanging
          },
          asio::detached);
      auto got = co_await manager->EnsureSession();
      EXPECT_FALSE(got.has_value());
    }));
    EXPECT_EQ(dials_at_end, c.dials);
    // Giving up a dial on a wake-up is not a failed dial, so it does not enter the schedule.
    EXPECT_TRUE(manager->backoff_waits().empty()) << "a restarted dial waits for nothing";
  }
}

TEST(Manager, ConcurrentCallersShareOneDial) {
  asio::io_context io;
  RelayPeer relay(io);
  auto manager =
      NewManager(io.get_executor(), relay.server_url(), "t1", "", fast_backoff(), fast_timings());
  SessionPtr a, b;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    bool b_done = false;
    // Both coroutines ask before any session exists, so whichever comes second has to join the
    // dial under way.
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
  EXPECT_EQ(relay.peer.connections(), 1);
}

TEST(Manager, CloseEndsABackoffWaitAndStopsForGood) {
  asio::io_context io;
  RelayPeer relay(io);
  relay.peer.refuse_with(503);
  auto settings = fast_backoff();
  settings.BackoffInitial = std::chrono::hours(1);  // only Close can end this wait
  settings.BackoffMax = settings.BackoffInitial;
  auto manager =
      NewManager(io.get_executor(), relay.server_url(), "t1", "", settings, fast_timings());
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
    co_await manager->Close();
    while (!done) co_await Sleep(milliseconds(5));
    // Asked after Close, the Manager must fail with the same message instead of dialling anew.
    auto later = co_await manager->EnsureSession();
    later_result = later ? "session" : later.error().message();
  }));
  EXPECT_EQ(waiting_result, "stopped");
  EXPECT_EQ(later_result, "stopped");
}

TEST(Manager, UnusableServerURLFailsAtOnce) {
  asio::io_context io;
  auto manager = NewManager(io.get_executor(), "ftp://127.0.0.1", "t1", "",
                            config::RuntimeSettings{}, fast_timings());
  std::string result;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    // No one calls Close here, so a Manager that retried this error would leave the test hanging.
    // The message is the Manager's own; CreateDataPlaneSession passes on the URL builder's text
    // for the same scheme, as the last test shows.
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
    auto ok = co_await CreateDataPlaneSession(relay.server_url(), "t", "", {}, fast_timings());
    if (ok) {
      // Noted before cleanup, which ends the session.
      opened = !ok->session()->is_closed();
      co_await ok->cleanup();
    }
    config::RuntimeSettings zero_keepalive;
    zero_keepalive.SmuxKeepAliveInterval = Duration::zero();
    auto bad = co_await CreateDataPlaneSession(relay.server_url(), "t", "", zero_keepalive,
                                               fast_timings());
    bad_config = bad ? "session" : bad.error().message();
    // Set after the first two calls, so that a refusal cannot hide the result of either.
    relay.peer.refuse_with(401);
    auto no = co_await CreateDataPlaneSession(relay.server_url(), "t", "", {}, fast_timings());
    refused = no ? "session" : no.error().message();
    auto ftp = co_await CreateDataPlaneSession("ftp://x", "t", "", {}, fast_timings());
    scheme = ftp ? "session" : ftp.error().message();
  }));
  EXPECT_TRUE(opened);
  EXPECT_EQ(bad_config, "smux client: keep-alive interval must be positive");
  // Only the start is compared, since details of the refusal may follow it.
  EXPECT_TRUE(refused.starts_with("ws dial: websocket: bad handshake")) << refused;
  EXPECT_EQ(scheme, "unsupported server scheme: ftp");
}

}  // namespace
}  // namespace quorvantis::dataplane
