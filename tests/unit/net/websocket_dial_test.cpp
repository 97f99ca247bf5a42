/*
 * Checks the WebSocket dialler, the connection it returns, the ping loop and the proxy rules,
 * mostly over real sockets on 127.0.0.1. In the socket tests a server coroutine shares an
 * io_context with a client coroutine run by RunClient. The client stores its outcomes in locals
 * captured by reference and the expectations follow once RunClient is back, since ASSERT macros
 * use a plain return, which a coroutine does not allow. Proxy and certificate settings are
 * process-wide environment variables, so each test that dials clears the proxy ones first. The
 * table, parsing and refusal-reason tests call plain functions without a socket.
 */
#include "net/websocket_dial.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <fstream>

#include "common/platform.hpp"
#include "net/proxy_env.hpp"
#include "net/websocket_handshake.hpp"
#include "net/websocket_ping.hpp"
#include "support/condition.hpp"
#include "unit/net/test_pki.hpp"
#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::net {
namespace {

using namespace quorvantis::testing;
using std::chrono::milliseconds;

// Clears the proxy variables for the test and restores nothing: tests set
// what they need.
void clear_proxy_env() {
  // Both spellings must go: names that differ only in case are separate variables on POSIX, and
  // one inherited from the surrounding shell could send a loopback dial through a proxy.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    quorvantis::testing::UnsetEnv(name);
  }
}

// Holds the server side open without sending or reading anything itself. Beast handles incoming
// control frames inside a read, so a client's close gets no reply from here.
asio::awaitable<void> idle(ServerWs&) { co_await Sleep(std::chrono::seconds(30)); }

TEST(DialWebSocket, SendsHeadersAsGivenAndNothingOfItsOwn) {
  clear_proxy_env();
  asio::io_context io;
  WsTestPeer peer(io, idle);
  bool dialled = false;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    WebSocketDialOptions options;
    // The repeated Cookie name is deliberate: both entries must reach the server as separate
    // fields and in this order, not merged or overwritten.
    options.headers = {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"Authorization", "Bearer t"}};
    auto conn = co_await DialWebSocket(peer.url("/ws?watch=t1"), options);
    dialled = conn.has_value();
  }));
  ASSERT_TRUE(dialled);
  // Has to be an ASSERT, because the next line indexes the first request.
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto& request = peer.requests()[0];
  std::vector<std::string> cookies;
  // Walks the fields because a lookup by name yields a single value, which would hide the second
  // cookie.
  for (const auto& field : request) {
    if (field.name() == beast::http::field::cookie) cookies.emplace_back(field.value());
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(request[beast::http::field::authorization], "Bearer t");
  EXPECT_EQ(std::string(request.target()), "/ws?watch=t1");
  // The port belongs in Host here because the peer listens on a port other than 80, the default
  // for ws.
  EXPECT_EQ(request[beast::http::field::host], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(request.count(beast::http::field::user_agent), 0u);
  EXPECT_EQ(request.count(beast::http::field::sec_websocket_extensions), 0u);
  EXPECT_EQ(request.count(beast::http::field::sec_websocket_protocol), 0u);
}

// Produces five different failures in one client run and then checks that each keeps its own error
// code, condition or text, so that callers can tell a refusal from a timeout or a missing
// listener.
TEST(DialWebSocket, FailuresAreClassified) {
  clear_proxy_env();
  asio::io_context io;
  WsTestPeer refusing(io, idle);
  refusing.refuse_with(401);
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Must outlive the dial: it keeps the accepted connection open, so the client waits for an
  // answer until its time limit instead of seeing the link end.
  tcp::socket held(io);
  silent.async_accept(held, [](beast::error_code) {});  // accepts, never answers
  std::string closed_port;
  {
    // Port 0 lets the system pick a free port. The acceptor is destroyed at the end of this scope,
    // which leaves a port number with no listener behind it, so the connect is refused.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = std::to_string(closed.local_endpoint().port());
  }
  UnansweringListener full(io);
  const std::string full_port = full.port();
  std::optional<support::Error> refused, timed_out, no_listener, bad_scheme, no_answer;
  WebSocketDialResponse response;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    // The response is passed separately from the result because the server's status and body are
    // wanted even though the dial fails; the checks below expect 401 and the body text.
    auto a = co_await DialWebSocket(refusing.url(), {}, &response);
    if (!a) refused = a.error();
    WebSocketDialOptions quick;
    // The silent acceptor does complete the TCP connect, so this limit on the handshake is the one
    // that ends the dial.
    quick.handshake_timeout = milliseconds(200);
    auto b = co_await DialWebSocket(
        "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws", quick);
    if (!b) timed_out = b.error();
    auto c = co_await DialWebSocket("ws://127.0.0.1:" + closed_port + "/ws");
    if (!c) no_listener = c.error();
    auto d = co_await DialWebSocket("http://127.0.0.1:1/ws");
    if (!d) bad_scheme = d.error();
    // The limits swap roles: connecting now gets 100 ms and the handshake 5 s, so a quick timeout
    // can come only from the connect stage. The expected message names that stage.
    quick.connect_timeout = milliseconds(100);
    quick.handshake_timeout = std::chrono::seconds(5);
    auto e = co_await DialWebSocket("ws://127.0.0.1:" + full_port + "/ws", quick);
    if (!e) no_answer = e.error();
  }));
  // Stops here if any dial unexpectedly succeeded, since the checks below dereference these
  // optionals.
  ASSERT_TRUE(refused && timed_out && no_listener && bad_scheme && no_answer);
  // Only a connect without an answer counts as never having reached the peer.
  EXPECT_EQ(no_answer->message(), "dial tcp 127.0.0.1:" + full_port + ": connect: i/o timeout");
  EXPECT_TRUE(no_answer->has(WsErrc::connect_timeout));
  EXPECT_TRUE(support::has_condition(*no_answer, support::Cond::unreachable));
  EXPECT_TRUE(support::has_condition(*no_answer, support::Cond::timed_out));
  // In these three cases something at the address did respond: an HTTP refusal, an accepted
  // connection or a refused connect. The bad scheme is left out because it fails on the URL
  // itself.
  for (const auto* reached : {&refused, &timed_out, &no_listener}) {
    EXPECT_FALSE(support::has_condition(**reached, support::Cond::unreachable))
        << (*reached)->message();
  }
  EXPECT_EQ(refused->message(), "websocket: bad handshake (HTTP 401 Unauthorized)");
  EXPECT_TRUE(refused->has(WsErrc::bad_handshake));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "refused");
  EXPECT_TRUE(timed_out->has(support::Errc::timeout));
  EXPECT_NE(timed_out->message().find("i/o timeout"), std::string::npos);
  EXPECT_EQ(no_listener->find_code(), std::errc::connection_refused) << no_listener->message();
  EXPECT_NE(no_listener->message().find("connection refused"), std::string::npos);
  EXPECT_EQ(bad_scheme->message(), "malformed ws or wss URL");
}

TEST(DialWebSocket, RefusalReasonShowsControlCharactersEscaped) {
  // The reason phrase is the server's text and may reach the terminal.
  detail::UpgradeAnswer answer;
  answer.result(403);
  // ESC ]0; up to BEL is the terminal sequence that sets a window title. In the expected text each
  // control byte becomes a backslash, an x and two hex digits, while the printable characters
  // between them stay as they are.
  answer.reason("Forbidden\x1b]0;owned\x07");
  auto checked = detail::check_upgrade_answer(answer, true, "key");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "websocket: bad handshake (HTTP 403 Forbidden\\x1b]0;owned\\x07)");
  EXPECT_TRUE(checked.error().has(WsErrc::bad_handshake));
}

TEST(WebSocketConn, CloseCodesAndLostLinks) {
  clear_proxy_env();
  asio::io_context io;
  int served = 0;
  WsTestPeer peer(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    // The counter gives each connection its own ending: the first sees 0 and gets a proper close,
    // the next sees 1 and is cut. The client dials one after the other, so its loop index matches.
    if (served++ == 0) {
      websocket::close_reason why;
      why.code = 4001;
      why.reason = "bye";
      co_await ws.async_close(why, asio::use_awaitable);
    } else {
      // Closes the TCP socket underneath the WebSocket layer, so no close frame is sent and the
      // client meets a bare end of stream.
      ws.next_layer().close();  // gone without a close message
    }
  });
  std::string first, second;
  std::optional<WsCloseStatus> first_code, second_code;
  bool first_closed = false, second_closed = false;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await DialWebSocket(peer.url());
      auto got = co_await (*conn)->read_message();
      (i == 0 ? first : second) = got ? "message" : got.error().message();
      (i == 0 ? first_closed : second_closed) = !got && IsConnClosed(got.error());
      (i == 0 ? first_code : second_code) = (*conn)->received_close();
    }
  }));
  EXPECT_EQ(first, "websocket: close 4001: bye");
  ASSERT_TRUE(first_code.has_value());
  EXPECT_EQ(first_code->code, 4001);
  EXPECT_EQ(first_code->reason, "bye");
  EXPECT_EQ(second, "websocket: close 1006 (abnormal closure): unexpected EOF");
  // A lost link also yields a close status. The code 1006 is made up on the client's side, as no
  // close frame arrived to carry one.
  ASSERT_TRUE(second_code.has_value());
  EXPECT_EQ(second_code->code, 1006);
  EXPECT_TRUE(first_closed);
  EXPECT_TRUE(second_closed);
}

// Ten pongs 30 ms apart put the data at about 300 ms, twice the 150 ms deadline, so the first read
// succeeds only if pongs push the deadline on. The silence afterwards must end the second read
// about 150 ms after the last pong.
TEST(WebSocketConn, PongsMoveTheReadDeadlineAndSilenceEndsTheRead) {
  clear_proxy_env();
  asio::io_context io;
  WsTestPeer peer(io, [](ServerWs& ws) -> asio::awaitable<void> {
    // Pongs keep the connection alive well past one deadline...
    for (int i = 0; i < 10; ++i) {
      co_await ws.async_pong({}, asio::use_awaitable);
      co_await Sleep(milliseconds(30));
    }
    ws.binary(true);
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write. Keeping just the buffer in a variable first would leave it pointing
    // at a destroyed string.
    co_await ws.async_write(asio::buffer(std::string("data")), asio::use_awaitable);
    // ...then silence.
    co_await Sleep(std::chrono::seconds(30));
  });
  int pongs = 0;
  std::string first, second;
  bool second_timed_out = false;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto dialled = co_await DialWebSocket(peer.url());
    auto conn = *dialled;
    // The handler gets a plain pointer because the connection holds the handler: capturing the
    // shared pointer there would make the connection keep itself alive.
    WebSocketConn* raw = conn.get();
    conn->set_read_deadline(Clock::now() + milliseconds(150));
    conn->set_pong_handler([&pongs, raw](std::string_view) {
      ++pongs;
      raw->set_read_deadline(Clock::now() + milliseconds(150));
    });
    // Pongs are handled while a read is running, so this single call runs the handler for the
    // pongs that arrive before it returns the data message.
    auto got = co_await conn->read_message();
    first = got ? got->data : got.error().message();
    auto late = co_await conn->read_message();
    second = late ? late->data : late.error().message();
    second_timed_out = !late && late.error().has(support::Errc::timeout);
  }));
  EXPECT_EQ(first, "data");
  // The count can be exact: the pongs precede the data on the same ordered stream, so they have
  // been handled by the time the first read returns.
  EXPECT_EQ(pongs, 10);
  EXPECT_TRUE(second_timed_out) << second;
}

// A reader that holds back on purpose (its consumers are behind) cannot see
// pongs: the time held does not count towards the deadline, the rest does.
TEST(WebSocketConn, TimeHeldBackDoesNotCountAgainstTheReadDeadline) {
  clear_proxy_env();
  asio::io_context io;
  WsTestPeer peer(io, [](ServerWs& ws) -> asio::awaitable<void> {
    // Chosen to fall between the two possible deadlines. If held time counted, reading would be
    // over at 300 ms; with the hold taken out, the limit is about 1000 ms and leaves some 100 ms
    // to spare.
    co_await Sleep(milliseconds(900));
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("late")), asio::use_awaitable);
    co_await Sleep(std::chrono::seconds(30));
  });
  std::string first, second;
  bool second_timed_out = false;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto dialled = co_await DialWebSocket(peer.url());
    auto conn = *dialled;
    // 300 ms left when the hold begins; held for 700 ms, so the deadline
    // moves from 300 to 1000 ms and the message at 900 ms is in time.
    conn->set_read_deadline(Clock::now() + milliseconds(300));
    conn->hold_read_deadline(true);
    co_await Sleep(milliseconds(700));
    conn->hold_read_deadline(false);
    auto got = co_await conn->read_message();
    first = got ? got->data : got.error().message();
    // Not held any more: silence still ends the read.
    auto late = co_await conn->read_message();
    second = late ? late->data : late.error().message();
    // No pong handler moves the deadline in this test, so it still stands at about 1000 ms and
    // ends this read roughly 100 ms after the first message.
    second_timed_out = !late && late.error().has(support::Errc::timeout);
  }));
  EXPECT_EQ(first, "late");
  EXPECT_TRUE(second_timed_out) << second;
}

// A peer that never answers our close: close() gives up at its own limit,
// counts as done, and the read under way learns the link was closed here.
TEST(WebSocketConn, CloseGivesUpOnAPeerThatNeverAnswers) {
  clear_proxy_env();
  asio::io_context io;
  WsTestPeer peer(io, idle);
  std::string read_end;
  bool closed_ok = false;
  Clock::duration took{};
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    WebSocketDialOptions options;
    // Short so that the test is quick, yet long enough to be told apart from a close that does not
    // wait.
    options.close_timeout = milliseconds(200);
    auto dialled = co_await DialWebSocket(peer.url(), options);
    auto conn = *dialled;
    // The read runs as a coroutine of its own so that it is still pending when close() is called.
    // It takes a copy of the connection pointer, which keeps the connection alive for as long as
    // it reads.
    asio::co_spawn(
        io,
        [&read_end, conn]() -> asio::awaitable<void> {
          auto got = co_await conn->read_message();
          read_end = got ? "message" : got.error().message();
        },
        asio::detached);
    // Gives the spawned read time to start; a close before that would not exercise a read under
    // way.
    co_await Sleep(milliseconds(20));
    const auto start = Clock::now();
    auto closed = co_await conn->close(1000, "");
    took = Clock::now() - start;
    closed_ok = closed.has_value();
    // Lets the reader resume and store its result before the client coroutine ends and read_end is
    // checked.
    co_await Sleep(milliseconds(20));
  }));
  EXPECT_TRUE(closed_ok);
  EXPECT_EQ(read_end, "use of closed network connection");
  // Bounds against a hang or no wait at all, not a measurement.
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(PingLoops, PingsArriveAndAControlLoopStopsOnFailure) {
  clear_proxy_env();
  asio::io_context io;
  int pings = 0;
  WsTestPeer peer(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    // Beast calls this from inside a read, so counting pings depends on the read started below.
    // Only pings with an empty payload are counted.
    ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::ping && payload.empty()) ++pings;
    });
    // A pending read answers the pings; after three the link is cut.
    auto buffer = std::make_shared<beast::flat_buffer>();
    // Started with a callback rather than co_await so that the coroutine can go on to watch the
    // counter. The callback holds the buffer, which must outlive the read even if the coroutine
    // finishes first.
    ws.async_read(*buffer, [buffer](beast::error_code, std::size_t) {});
    while (pings < 3) co_await Sleep(milliseconds(5));
    ws.next_layer().close();
  });
  bool stopped = false;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto dialled = co_await DialWebSocket(peer.url());
    WebSocketConnPtr conn = *dialled;
    auto stop = std::make_shared<StopSignal>(executor);
    StartControlPingLoop(stop, conn, milliseconds(20), milliseconds(500));
    // Reads process the answers; the loop ends once a ping cannot be written.
    asio::co_spawn(
        executor,
        [conn]() -> asio::awaitable<void> {
          // Messages are dropped on purpose; the loop exists to keep a read pending, and it ends
          // at the first error, which comes once the peer cuts the link.
          for (;;) {
            auto got = co_await conn->read_message();
            if (!got) co_return;
          }
        },
        asio::detached);
    // Nothing in this test closes the signal itself, so finding it closed afterwards shows that
    // the ping loop did so on failure.
    co_await stop->wait();
    stopped = stop->closed();
  }));
  // At least three rather than exactly three, because the peer polls every 5 ms and a further ping
  // may arrive before it cuts the link.
  EXPECT_GE(pings, 3);
  EXPECT_TRUE(stopped);
}

TEST(NoProxy, Table) {
  struct Case {
    std::string list, host, port;
    bool exempt;
  };
  std::vector<Case> cases = {
      {"", "example.com", "80", false},
      {"*", "example.com", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "api.example.com", "443", true},
      {".example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "80", false},
      {" other.org , Example.COM ", "example.com", "80", true},
      {"example.com:8080", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"::1", "::1", "80", true},
      {"[::1]:9", "[::1]", "9", true},
      {"fd00::/8", "fd00::5", "80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.exempt)
        << "'" << c.list << "' " << c.host << ":" << c.port;
  }
}

TEST(ProxyURL, Parsing) {
  // An address without a scheme is accepted, and the missing credentials give an empty
  // authorization value rather than an error.
  auto plain = ParseProxyURL("proxy.local:3128");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host, "proxy.local");
  EXPECT_EQ(plain->port, "3128");
  EXPECT_EQ(plain->authorization, "");
  // Three rules in one URL: the brackets come off the IPv6 host, the absent port becomes 80, and
  // user:pw turns into a Basic credential, its seven bytes encoded as twelve base64 characters
  // including two of padding.
  auto with_user = ParseProxyURL("http://user:pw@[::1]");
  ASSERT_TRUE(with_user.has_value());
  EXPECT_EQ(with_user->host, "::1");
  EXPECT_EQ(with_user->port, "80");
  EXPECT_EQ(with_user->authorization, "Basic dXNlcjpwdw==");
  EXPECT_FALSE(ParseProxyURL("socks5://127.0.0.1:1080").has_value());
}

// A CONNECT proxy that records the request head and splices both ways.
class ConnectProxy {
 public:
  // The spawned coroutine works on this object's members, so the proxy must outlive the running of
  // the io_context.
  explicit ConnectProxy(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string head;

 private:
  // Copies one direction until a read or write fails, end of stream included. The sockets are
  // taken by reference, so the caller has to keep both alive for the whole copy.
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    char buffer[4096];
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer, n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  // Serves a single client: reads the request head, connects to the target it names, confirms,
  // then copies in both directions. There is no second accept.
  asio::awaitable<void> serve() {
    auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char byte;
    while (!head.ends_with("\r\n\r\n")) {
      // Reads one byte at a time so as to stop exactly at the blank line. A larger read could
      // swallow bytes that belong to the tunnel, and they would never be passed on.
      auto [rec, n] = co_await client.async_read_some(asio::buffer(&byte, 1),
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      head.push_back(byte);
    }
    auto target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    tcp::socket upstream(client.get_executor());
    co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
        asio::use_awaitable);
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), asio::use_awaitable);
    // Taken before the socket is moved from on the next line.
    auto executor = client.get_executor();
    // Both copying coroutines use both sockets and may end in either order, so ownership is
    // shared: the one that finishes first cannot destroy a socket the other still uses.
    auto c = std::make_shared<tcp::socket>(std::move(client));
    auto u = std::make_shared<tcp::socket>(std::move(upstream));
    asio::co_spawn(
        executor, [c, u]() -> asio::awaitable<void> { co_await pipe(*c, *u); }, asio::detached);
    co_await pipe(*u, *c);
  }
  tcp::acceptor acceptor_;
};

TEST(DialWebSocket, GoesThroughTheEnvironmentsProxyUnlessExempt) {
  clear_proxy_env();
  asio::io_context io;
  WsTestPeer peer(io, [](ServerWs& ws) -> asio::awaitable<void> {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("via")), asio::use_awaitable);
    co_await Sleep(std::chrono::seconds(30));
  });
  ConnectProxy proxy(io);
  quorvantis::testing::SetEnv("http_proxy",
                              ("http://user:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  quorvantis::testing::SetEnv("https_proxy", "http://127.0.0.1:1");  // for wss only
  std::string through_proxy;
  int direct_before = 0;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialWebSocket(peer.url());
    // Keeps the error text in the compared string, so a failed dial shows its reason in the test
    // output.
    if (!conn) {
      through_proxy = conn.error().message();
      co_return;
    }
    auto got = co_await (*conn)->read_message();
    through_proxy = got ? got->data : got.error().message();
    direct_before = peer.connections();
    quorvantis::testing::SetEnv("no_proxy", "localhost,127.0.0.0/8");
    // The proxy accepted its one client already, so a second CONNECT would go unanswered; success
    // here means the proxy was bypassed.
    auto direct = co_await DialWebSocket(peer.url());
    EXPECT_TRUE(direct.has_value());
  }));
  // The variables outlive the test within the process and would otherwise affect later dials.
  clear_proxy_env();
  EXPECT_EQ(through_proxy, "via");
  std::string expected_target = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_TRUE(proxy.head.starts_with("CONNECT " + expected_target + " HTTP/1.1\r\n")) << proxy.head;
  EXPECT_NE(proxy.head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
  EXPECT_EQ(direct_before, 1);
  EXPECT_EQ(peer.connections(), 2);  // the exempt dial went straight to the server
}

// --- TLS -------------------------------------------------------------------

TEST(DialWebSocket, TLSTrustsSSLCertFileAndChecksTheName) {
  clear_proxy_env();
  TestPKI pki = make_pki();
  std::string ca_file = ::testing::TempDir() + "/qv-test-ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a dial reads it.
  std::ofstream(ca_file) << pki.ca_pem;

  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  server_tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(acceptor.local_endpoint().port());
  std::string server_name;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto ws = std::make_shared<websocket::stream<beast::ssl_stream<tcp::socket>>>(
              std::move(socket), server_tls);
          // Each connection gets its own coroutine, so a failed handshake or the long sleep at the
          // end of one does not hold up accepting the next.
          asio::co_spawn(
              io,
              [ws, &server_name]() -> asio::awaitable<void> {
                auto [hec] = co_await ws->next_layer().async_handshake(
                    asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
                if (hec) co_return;
                // Yields null when the client sent no server name, hence the fallback. This runs
                // only after a completed handshake, so a client that rejects the certificate
                // leaves the recorded name untouched.
                const char* sni =
                    SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
                server_name = sni ? sni : "";
                auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
                if (aec) co_return;
                ws->binary(true);
                co_await ws->async_write(asio::buffer(std::string("secure")),
                                         asio::as_tuple(asio::use_awaitable));
                co_await Sleep(std::chrono::seconds(30));
              },
              asio::detached);
        }
      },
      asio::detached);

  std::string untrusted, trusted, wrong_name;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    // Without the variable the test's own CA is unknown to the client, so the same server that is
    // accepted in the next dial must be rejected in this one.
    quorvantis::testing::UnsetEnv("SSL_CERT_FILE");
    auto a = co_await DialWebSocket("wss://localhost:" + port + "/ws");
    untrusted = a ? "connected" : a.error().message();
    quorvantis::testing::SetEnv("SSL_CERT_FILE", ca_file.c_str());
    auto b = co_await DialWebSocket("wss://localhost:" + port + "/ws");
    if (b) {
      auto got = co_await (*b)->read_message();
      trusted = got ? got->data : got.error().message();
    } else {
      trusted = b.error().message();
    }
    auto c = co_await DialWebSocket("wss://127.0.0.2:" + port + "/ws");
    wrong_name = c ? "connected" : c.error().message();
    quorvantis::testing::UnsetEnv("SSL_CERT_FILE");
  }));
  std::remove(ca_file.c_str());
  // The prefix shows that the dial got as far as TLS and failed there, not while connecting.
  EXPECT_TRUE(untrusted.starts_with("tls handshake")) << untrusted;
  EXPECT_EQ(trusted, "secure");
  EXPECT_EQ(server_name, "localhost");
  EXPECT_NE(wrong_name, "connected");
}

}  // namespace
}  // namespace quorvantis::net
