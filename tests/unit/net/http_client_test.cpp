/*
 * Runs the HTTP client against small servers on loopback that live in the same io_context as the
 * client, so one thread drives both sides. The servers record what they received and give prepared
 * answers; the tests then compare those records with what Do() returned. Covered are cookie
 * matching, error classes, deadlines, connection reuse, the size bound on answers and what a
 * redirect may carry to another host. A test that uses RunOn() needs its server coroutine to
 * finish too, since io.run() returns only when no work is left.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <optional>

namespace quorvantis::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The lines are in the tab-separated Netscape cookie-file format: domain, subdomain flag, path,
// secure flag, expiry, name, value. An expiry of 0 marks a session cookie and never counts as
// past.
TEST(CookieLine, DomainPathSecureAndExpiry) {
  struct Case {
    const char* line;
    const char* host;
    const char* path;
    bool https;
    bool matches;
  };
  // Pairs of cases mark the boundaries. ".example.com" covers api.example.com but not
  // badexample.com, so the match must begin at a dot. "/api" covers "/api/tunnels" but not
  // "/apix", so it must end at a slash. A secure cookie needs https. The #HttpOnly_ prefix belongs
  // to the format and must not turn the line into a comment.
  const Case cases[] = {
      {"127.0.0.1\tFALSE\t/\tFALSE\t0\tcsrf_token\tabc", "127.0.0.1", "/", false, true},
      {"#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\ts1", "127.0.0.1", "/", false, true},
      {"127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv", "127.0.0.2", "/", false, false},
      {".example.com\tTRUE\t/\tFALSE\t0\tn\tv", "api.example.com", "/", false, true},
      {".example.com\tTRUE\t/\tFALSE\t0\tn\tv", "badexample.com", "/", false, false},
      {"example.com\tFALSE\t/\tFALSE\t0\tn\tv", "api.example.com", "/", false, false},
      {"h\tFALSE\t/api\tFALSE\t0\tn\tv", "h", "/api/tunnels", false, true},
      {"h\tFALSE\t/api\tFALSE\t0\tn\tv", "h", "/apix", false, false},
      {"h\tFALSE\t/api\tFALSE\t0\tn\tv", "h", "/", false, false},
      {"h\tFALSE\t/\tTRUE\t0\tn\tv", "h", "/", false, false},
      {"h\tFALSE\t/\tTRUE\t0\tn\tv", "h", "/", true, true},
      {"h\tFALSE\t/\tFALSE\t100\tn\tv", "h", "/", false, false},  // expired
      {"h\tFALSE\t/\tFALSE\t4102444800\tn\tv", "h", "/", false, true},
      {"garbage", "h", "/", false, false},
  };
  for (const auto& c : cases) {
    Cookie cookie;
    std::size_t path_len = 0;
    // The time is fixed at 1700000000, so expiry 100 is past and 4102444800 is still ahead
    // whenever the test runs.
    EXPECT_EQ(CookieLineMatches(c.line, c.host, c.path, c.https, 1700000000, cookie, path_len),
              c.matches)
        << c.line << " for " << c.host << c.path;
  }
}

// Runs `body` as a coroutine on a fresh io_context and returns its result.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> body) {
  // An optional, so that T needs no default value here and a result that never came is distinct
  // from one that did.
  std::optional<T> out;
  // An exception from the body is rethrown inside the completion handler, travels out of io.run()
  // and fails the test at the caller.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // Returns when the context has no work left, not when the body ends: a server coroutine still
  // waiting in accept would keep it here. It must have delivered a result by then, as the next
  // line takes it unchecked.
  io.run();
  return std::move(*out);
}

TEST(Do, RefusedConnectionIsClassified) {
  asio::io_context io;
  // Binding port 0 lets the system pick a free port; closing the acceptor then leaves a port
  // number that was valid a moment ago and now refuses connections.
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there any more
  auto result =
      RunOn(io, Do(HttpClient{},
                   {.method = "POST", .url = fmt::format("http://127.0.0.1:{}/api/tunnels", port)},
                   std::chrono::seconds(5)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().has(std::make_error_code(std::errc::connection_refused)))
      << result.error().message();
  // rfind with position 0 only matches at the very start, so this is a prefix test. The message
  // names the method and the URL before the cause.
  EXPECT_EQ(result.error().message().rfind("Post \"http://127.0.0.1:", 0), 0u)
      << result.error().message();
}

// Three requests in a row share one client. The first fills the cookie jar, the second must send
// the cookies back, and the third meets a server that never answers and must end by its own
// deadline.
TEST(Do, DeadlineAndCookiesAgainstASmallServer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::string> requests;
  // Serves three connections: sets two cookies, echoes nothing, then stays silent.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Each answer says Connection: close, so each request opens a new connection and i is also
        // the number of the request.
        for (int i = 0; i < 3; ++i) {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          asio::streambuf buf;
          co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
          requests.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
          if (i == 2) {
            // Longer than the 200 ms the client allows for this request, yet finite, so the
            // coroutine ends and io.run() can return.
            asio::steady_timer wait(io, std::chrono::seconds(1));
            co_await wait.async_wait(asio::use_awaitable);
            co_return;
          }
          std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
              "Set-Cookie: csrf_token=tok1; Path=/\r\n"
              "Set-Cookie: session=s1; Path=/api; HttpOnly\r\n\r\nok";
          co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
        }
      },
      asio::detached);

  // The client's own timeout is 10 s, so a quick failure of the last request can only come from
  // the shorter limit passed to Do().
  HttpClient client{.jar = std::make_shared<CookieJar>(), .timeout = std::chrono::seconds(10)};
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // Has to stay a named local: the coroutine reads its captures through the lambda object, which
  // must outlive the run.
  auto flow = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> notes;
    // Requests are named locals: g++ 12 mishandles class temporaries inside co_await.
    HttpRequest me{.url = base + "/auth/me"};
    auto first = co_await Do(client, std::move(me), std::chrono::seconds(5));
    notes.push_back(first ? std::to_string(first->status) + " " + first->body
                          : first.error().message());
    // Asks for a path below /api, where both cookies apply.
    for (const auto& c : client.jar->CookiesFor(base + "/api/tunnels")) {
      notes.push_back(c.name + "=" + c.value);
    }
    HttpRequest list{.url = base + "/api/tunnels?id=x"};
    auto second = co_await Do(client, std::move(list), std::chrono::seconds(5));
    notes.push_back(second ? "second ok" : second.error().message());
    HttpRequest slow{.url = base + "/slow"};
    auto third = co_await Do(client, std::move(slow), std::chrono::milliseconds(200));
    notes.push_back(
        third ? "third ok"
              : (third.error().has(support::Errc::timeout) ? "timeout" : third.error().message()));
    co_return notes;
  };
  auto notes = RunOn(io, flow());
  // session comes before csrf_token although it was set second: its path /api is longer than /,
  // and the more specific cookie goes first.
  EXPECT_EQ(notes, (std::vector<std::string>{"200 ok", "session=s1", "csrf_token=tok1", "second ok",
                                             "timeout"}));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].find("Cookie: "), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("session=s1"), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("csrf_token=tok1"), std::string::npos) << requests[1];
  // The jar was still empty when the first request left, so it must carry no Cookie header at all.
  EXPECT_EQ(requests[0].find("Cookie"), std::string::npos) << requests[0];
}

// Requests of one client reuse the kept-alive connection, with a cookie jar
// or without one (the lifecycle poll's client has none).
TEST(Do, RequestsOfAClientReuseItsConnection) {
  // Three polls go out one after another in each round. The server counts connections and requests
  // separately, and reuse shows as 3 requests on 1 connection.
  for (const bool with_jar : {true, false}) {
    SCOPED_TRACE(with_jar ? "with a cookie jar" : "without one");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string base = fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port());
    int connections = 0;
    int requests = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Accepts without limit, so a client that reconnects is served as well and is caught by
          // the count instead of by an error.
          for (;;) {
            auto [ec, accepted] =
                co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections;
            asio::co_spawn(
                io,
                [&requests, socket = std::move(accepted)]() mutable -> asio::awaitable<void> {
                  asio::streambuf buf;
                  for (;;) {
                    auto [read_ec, n] = co_await asio::async_read_until(
                        socket, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
                    if (read_ec) co_return;
                    // Removes just the head that was handled. Without it the next read would find
                    // the same blank line again and count a request that never came.
                    buf.consume(n);
                    ++requests;
                    // No Connection: close here: HTTP/1.1 keeps the connection by default, and
                    // Content-Length tells the client where the answer ends.
                    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    co_await asio::async_write(socket, asio::buffer(answer),
                                               asio::as_tuple(asio::use_awaitable));
                  }
                },
                asio::detached);
          }
        },
        asio::detached);

    HttpClient client{.jar = with_jar ? std::make_shared<CookieJar>() : nullptr,
                      .timeout = std::chrono::seconds(10)};
    auto flow = [&]() -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < 3; ++i) {
        HttpRequest poll{.url = base + "/api/tunnels?id=t1"};
        auto answer = co_await Do(client, std::move(poll), std::chrono::seconds(5));
        if (answer && answer->status == 200) ++ok;
      }
      co_return ok;
    };
    // The kept-alive connection keeps the server's reader waiting: stop
    // once the requests are done.
    int ok = 0;
    asio::co_spawn(io, flow(), [&](std::exception_ptr e, int value) {
      if (e) std::rethrow_exception(e);
      ok = value;
      // RunOn() would not return here, as the accept loop has no end.
      io.stop();
    });
    // The time limit turns a hang into a failed check, since ok then stays 0.
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(connections, 1);
  }
}

// A one-connection-at-a-time server on `address` answering each request with
// the next script entry; records the request heads. An entry that returns
// false ends the connection without further answers.
class ScriptedServer {
 public:
  using Answer = std::function<asio::awaitable<void>(tcp::socket&)>;
  // The acceptor listens as soon as it is constructed, so base() can be used at once. Serve()
  // holds on to this object, which therefore must stay in place and outlive the run of io.
  ScriptedServer(asio::io_context& io, const char* address, std::vector<Answer> answers)
      : acceptor_(io, {asio::ip::make_address(address), 0}), answers_(std::move(answers)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string base() const {
    return fmt::format("http://{}:{}", acceptor_.local_endpoint().address().to_string(),
                       acceptor_.local_endpoint().port());
  }
  // One entry per request in order of arrival, cut after the blank line, so body bytes read along
  // with the head are left out.
  std::vector<std::string> heads;

 private:
  // Takes one connection and one request for each script entry; the socket closes at the end of
  // each turn. The script should be exactly as long as the number of connections expected, because
  // a leftover entry waits in accept and keeps io.run() from returning.
  asio::awaitable<void> Serve() {
    for (auto& answer : answers_) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::streambuf buf;
      auto [read_ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n",
                                                          asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      heads.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      co_await answer(socket);
    }
  }
  tcp::acceptor acceptor_;
  std::vector<Answer> answers_;
};

ScriptedServer::Answer Reply(std::string text) {
  // The text is copied into the lambda, which stays in answers_, so the buffer is valid for the
  // whole write. Write errors are dropped, as a client may hang up early.
  return [text](tcp::socket& socket) -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  };
}

// Writes `head` then up to `limit` bytes of body filler, stopping when the
// client goes away; `written` tells how far it got.
ScriptedServer::Answer Flood(std::string head, std::size_t limit, std::size_t& written) {
  // Counts body bytes only, not the head. It writes whole chunks of 64 KiB, so the limit must be a
  // multiple of that for the body to match a declared length. A write error ends the loop, which
  // is how a client that stops reading shows in the count. The caller's counter must outlive the
  // run.
  return [head, limit, &written](tcp::socket& socket) -> asio::awaitable<void> {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    const std::string chunk(64 << 10, 'x');
    while (!ec && written < limit) {
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
      written += n;
    }
  };
}

TEST(Do, AnswersOverTheBoundFailWithoutBeingReadWhole) {
  constexpr std::size_t kFlood = 256 << 20;  // far more than any socket buffer holds
  struct Case {
    std::string name, head;
    bool fits;
  };
  const std::string chunked_head = "HTTP/1.1 201 Created\r\nTransfer-Encoding: identity\r\n\r\n";
  // The bound has to hold however the size is hidden: declared up front, found only by counting
  // until the connection closes, inside a single header line that never ends, or spread over 2000
  // short lines of some 75 bytes each, about 149 kB. The declared length is 2^31, one more than a
  // signed 32-bit integer holds. The last case sits exactly on the bound and must pass, so the
  // bound is inclusive.
  const Case cases[] = {
      {"declared 2 GiB", "HTTP/1.1 201 Created\r\nContent-Length: 2147483648\r\n\r\n", false},
      {"undeclared, until close", "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n", false},
      {"4 MB header line", "HTTP/1.1 201 Created\r\nX-Big: ", false},
      {"many header lines",
       "HTTP/1.1 201 Created\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 2000; ++i)
               lines += fmt::format("X-Line-{}: {}\r\n", i, std::string(60, 'h'));
             return lines;
           }() +
           "\r\n",
       false},
      {"exactly 1 MiB",
       fmt::format("HTTP/1.1 201 Created\r\nContent-Length: {}\r\n\r\n", kMaxAnswerBody), true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    std::size_t written = 0;
    // The fitting case sends precisely the declared length; the others offer 256 MiB.
    const std::size_t limit = c.fits ? kMaxAnswerBody : kFlood;
    ScriptedServer server(io, "127.0.0.1", {Flood(c.head, limit, written)});
    HttpRequest request{.method = "POST", .url = server.base() + "/api/tunnels", .body = "{}"};
    auto result = RunOn(io, Do(HttpClient{}, std::move(request), std::chrono::seconds(20)));
    if (c.fits) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->body.size(), kMaxAnswerBody) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // A specific error code, so that running into the 20 s deadline does not pass for a refusal.
    EXPECT_TRUE(result.error().has(std::make_error_code(std::errc::value_too_large)))
        << c.name << ": " << result.error().message();
    EXPECT_NE(result.error().message().find("answer too large"), std::string::npos)
        << result.error().message();
    // The client stopped reading: the server could not write anywhere near
    // the whole flood.
    EXPECT_LT(written, std::size_t{32} << 20) << c.name;
  }
}

TEST(Do, CredentialsStayWithTheFirstOrigin) {
  // The first server redirects to a second one on another loopback address
  // (so another host), and to itself; the second answers plainly.
  asio::io_context io;
  // Two answers, one for each request that is redirected here.
  ScriptedServer other(
      io, "127.0.0.2",
      {Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nother"),
       Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nother")});
  const std::string other_url = other.base() + "/elsewhere";
  const std::string cookie = "Set-Cookie: session=s1; Path=/\r\n";
  // Four connections in order: the login that sets the cookie, the create request sent on to
  // /again, /again itself sent on to the other host, and the remove request sent there directly.
  // These are heads[0] to heads[3].
  ScriptedServer server(
      io, "127.0.0.1",
      {Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n" + cookie + "\r\n"),
       Reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n"),
       Reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + other_url +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
       Reply("HTTP/1.1 303 See Other\r\nLocation: " + other_url +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
  HttpClient client{.jar = std::make_shared<CookieJar>(), .timeout = std::chrono::seconds(10)};
  // Three different ways of proving identity, each value beginning with "secret" so that one
  // search finds a leak of any of them.
  const HttpHeaders credentials = {{"Content-Type", "application/json"},
                                   {"Authorization", "Bearer secret-bearer"},
                                   {"X-CSRF-Token", "secret-csrf"},
                                   {"X-Api-Key", "secret-key"}};
  auto flow = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    HttpRequest login{.url = server.base() + "/auth/me"};
    auto first = co_await Do(client, std::move(login), std::chrono::seconds(5));
    got.push_back(first ? std::to_string(first->status) : first.error().message());
    // Passes through three connections within one call: /api/tunnels, then /again on the same
    // server, then /elsewhere on the other one. The caller sees only the last answer.
    HttpRequest create{.method = "POST",
                       .url = server.base() + "/api/tunnels",
                       .headers = credentials,
                       .body = "{}"};
    auto second = co_await Do(client, std::move(create), std::chrono::seconds(5));
    got.push_back(second ? second->body : second.error().message());
    // Answered with 303, which asks for the new address to be fetched with GET.
    HttpRequest remove{.method = "POST",
                       .url = server.base() + "/api/tunnels/x",
                       .headers = credentials,
                       .body = "{}"};
    auto third = co_await Do(client, std::move(remove), std::chrono::seconds(5));
    got.push_back(third ? third->body : third.error().message());
    co_return got;
  };
  auto got = RunOn(io, flow());
  // The body "other" proves that both redirects were followed to the end, so the header checks
  // below look at real requests.
  EXPECT_EQ(got, (std::vector<std::string>{"200", "other", "other"}));
  ASSERT_EQ(server.heads.size(), 4u);
  ASSERT_EQ(other.heads.size(), 2u);
  // Same origin: the redirected request still carries everything.
  for (const char* kept : {"secret-bearer", "secret-csrf", "secret-key", "session=s1"}) {
    EXPECT_NE(server.heads[2].find(kept), std::string::npos) << server.heads[2];
  }
  EXPECT_EQ(server.heads[2].rfind("POST /again ", 0), 0u) << server.heads[2];
  // Another host: nothing that says who is asking.
  for (const auto& head : other.heads) {
    for (const char* withheld :
         {"secret", "session=s1", "Authorization", "X-CSRF-Token", "Cookie"}) {
      EXPECT_EQ(head.find(withheld), std::string::npos) << withheld << " in\n" << head;
    }
  }
  EXPECT_EQ(other.heads[0].rfind("POST /elsewhere ", 0), 0u) << other.heads[0];  // 307 keeps it
  EXPECT_EQ(other.heads[1].rfind("GET /elsewhere ", 0), 0u) << other.heads[1];   // 303 drops it
}

}  // namespace
}  // namespace quorvantis::net
