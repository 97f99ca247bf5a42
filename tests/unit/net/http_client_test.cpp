#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

namespace quorvantis::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(CookieLine, DomainPathSecureAndExpiry) {
  struct Case {
    const char* line;
    const char* host;
    const char* path;
    bool https;
    bool matches;
  };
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
    EXPECT_EQ(CookieLineMatches(c.line, c.host, c.path, c.https, 1700000000, cookie, path_len),
              c.matches)
        << c.line << " for " << c.host << c.path;
  }
}

// Runs `body` as a coroutine on a fresh io_context and returns its result.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

TEST(Do, RefusedConnectionIsClassified) {
  asio::io_context io;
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
  EXPECT_EQ(result.error().message().rfind("Post \"http://127.0.0.1:", 0), 0u)
      << result.error().message();
}

TEST(Do, DeadlineAndCookiesAgainstASmallServer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::string> requests;
  // Serves three connections: sets two cookies, echoes nothing, then stays silent.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          asio::streambuf buf;
          co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
          requests.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
          if (i == 2) {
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

  HttpClient client{.jar = std::make_shared<CookieJar>(), .timeout = std::chrono::seconds(10)};
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto flow = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> notes;
    // Requests are named locals: g++ 12 mishandles class temporaries inside co_await.
    HttpRequest me{.url = base + "/auth/me"};
    auto first = co_await Do(client, std::move(me), std::chrono::seconds(5));
    notes.push_back(first ? std::to_string(first->status) + " " + first->body
                          : first.error().message());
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
  EXPECT_EQ(notes, (std::vector<std::string>{"200 ok", "session=s1", "csrf_token=tok1", "second ok",
                                             "timeout"}));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].find("Cookie: "), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("session=s1"), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("csrf_token=tok1"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[0].find("Cookie"), std::string::npos) << requests[0];
}

}  // namespace
}  // namespace quorvantis::net
