// The local server's routing and guards, over loopback with a Beast client:
// ":name" segments, 404 and 405, the Host guard, the Origin check on
// state-changing requests, the body limit, and a stop that ends its
// connections.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "inspect/local_server.hpp"

namespace qi = quorvantis::inspect;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Call {
  http::verb method;
  std::string target;
  std::string host;
  std::string origin;
  std::string body;
};

asio::awaitable<std::pair<int, std::string>> send(tcp::endpoint at, Call call) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(at, asio::use_awaitable);
  qi::Request request(call.method, call.target, 11);
  if (!call.host.empty()) request.set(http::field::host, call.host);
  if (!call.origin.empty()) request.set(http::field::origin, call.origin);
  request.body() = call.body;
  request.prepare_payload();
  co_await http::async_write(socket, request, asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  qi::Response response;
  auto [ec, n] =
      co_await http::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::pair<int, std::string>{-1, ec.message()};
  co_return std::pair<int, std::string>{response.result_int(), response.body()};
}

}  // namespace

TEST(LocalServer, RoutesAndGuards) {
  asio::io_context io;
  auto server = qi::LocalServer::Listen(io.get_executor(), "127.0.0.1", 0, {.body_limit = 64});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->route(http::verb::get, "/api/items/:id/name",
                   [](qi::RouteContext& c) -> asio::awaitable<std::optional<qi::Response>> {
                     co_return qi::LocalServer::json(
                         c.request, http::status::ok,
                         "\"" + c.params["id"] + "/" + c.query["x"] + "\"");
                   });
  (*server)->route(http::verb::delete_, "/api/items",
                   [](qi::RouteContext& c) -> asio::awaitable<std::optional<qi::Response>> {
                     co_return qi::LocalServer::json(c.request, http::status::ok, "\"gone\"");
                   });
  (*server)->route(http::verb::post, "/api/items",
                   [](qi::RouteContext& c) -> asio::awaitable<std::optional<qi::Response>> {
                     co_return qi::LocalServer::json(c.request, http::status::ok, c.request.body());
                   });
  const tcp::endpoint at = (*server)->local_endpoint();
  const std::string self = "127.0.0.1:" + std::to_string(at.port());
  EXPECT_EQ((*server)->url(), "http://" + self);

  struct Case {
    Call call;
    int status;
    std::string body;  // "" when not checked
  };
  const std::vector<Case> cases = {
      {{http::verb::get, "/api/items/42/name?x=a%20b", self, "", ""}, 200, "\"42/a b\""},
      {{http::verb::get, "/api/items/42/name", "localhost:" + std::to_string(at.port()), "", ""},
       200,
       ""},
      {{http::verb::get, "/api/items/42/name", "LOCALHOST", "", ""}, 200, ""},
      {{http::verb::get, "/api/items/42/name", "evil.example:" + std::to_string(at.port()), "", ""},
       403,
       "{\"error\":\"host not allowed\"}"},
      {{http::verb::get, "/api/items/42/name", "", "", ""}, 403, ""},
      {{http::verb::get, "/api/nothing", self, "", ""}, 404, "{\"error\":\"not found\"}"},
      {{http::verb::put, "/api/items", self, "", ""}, 405, ""},
      {{http::verb::delete_, "/api/items", self, "", ""}, 200, ""},
      {{http::verb::delete_, "/api/items", self, "http://" + self, ""}, 200, ""},
      {{http::verb::delete_, "/api/items", self, "http://evil.example", ""}, 403, ""},
      {{http::verb::delete_, "/api/items", self, "null", ""}, 403, ""},
      {{http::verb::delete_, "/api/items", self, "https://" + self, ""}, 403, ""},
      // A page elsewhere may read nothing, but may not change anything either.
      {{http::verb::get, "/api/items/1/name", self, "http://evil.example", ""}, 200, ""},
      {{http::verb::post, "/api/items", self, "", std::string(64, 'b')}, 200, ""},
      {{http::verb::post, "/api/items", self, "", std::string(65, 'b')}, 413, ""},
  };

  asio::cancellation_signal stop;
  bool stopped = false;
  asio::co_spawn(
      io, (*server)->run(),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { stopped = true; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
          auto [status, body] = co_await send(at, c.call);
          EXPECT_EQ(status, c.status)
              << c.call.target << " host=" << c.call.host << " origin=" << c.call.origin;
          if (!c.body.empty()) {
            EXPECT_EQ(body, c.body) << c.call.target;
          }
        }
        stop.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(stopped);
}

TEST(LocalServer, AnAddressInUseIsAnErrorAtListen) {
  asio::io_context io;
  auto first = qi::LocalServer::Listen(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second =
      qi::LocalServer::Listen(io.get_executor(), "127.0.0.1", (*first)->local_endpoint().port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("listen tcp 127.0.0.1:"), std::string::npos);
  EXPECT_NE(second.error().message().find("bind: "), std::string::npos);
}
