#pragma once

// The client's own local HTTP server (Boost.Beast) on the run's io_context:
// routes registered by the features that serve from it (the inspector now,
// others later), each a coroutine. Every request passes two guards first:
// its Host must name the listening address or loopback (against DNS
// rebinding), and a state-changing request must carry no foreign Origin.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/task_group.hpp"

namespace quorvantis::inspect {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct RouteContext {
  const Request& request;
  // The path's pieces that the route's ":name" segments matched, by name.
  std::map<std::string, std::string> params;
  // Query parameters, percent-decoded; the last of a repeated name wins.
  std::map<std::string, std::string> query;
  // A handler that streams (server-sent events) takes the connection: it
  // writes on it itself and returns no response.
  boost::beast::tcp_stream& stream;
};

using Handler = std::function<boost::asio::awaitable<std::optional<Response>>(RouteContext&)>;

struct ServerLimits {
  std::size_t body_limit{2 * 1024 * 1024};
  std::chrono::seconds idle{60};
};

class LocalServer {
 public:
  // Binds and listens now, so that an address in use is an error at start.
  static support::Result<std::unique_ptr<LocalServer>> Listen(
      const boost::asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
      ServerLimits limits = {});

  // "/api/requests/http/:id/replay": ":name" segments match one segment.
  void route(http::verb method, std::string pattern, Handler handler);

  // Told of every answer: the matched route's pattern ("other" when none
  // matched) and the status code.
  using AnswerObserver = std::function<void(std::string_view endpoint, unsigned code)>;
  void set_answer_observer(AnswerObserver observer) { observer_ = std::move(observer); }

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // "http://127.0.0.1:4040".
  std::string url() const;

  // Accepts and serves until cancelled, then cancels its connections and
  // waits for them (a bounded time).
  boost::asio::awaitable<void> run();

  // A JSON error answer: {"error": message}.
  static Response error(const Request& request, http::status status, std::string_view message);
  static Response json(const Request& request, http::status status, std::string body);

 private:
  LocalServer(boost::asio::ip::tcp::acceptor acceptor, ServerLimits limits);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<std::optional<Response>> dispatch(const Request& request,
                                                           boost::beast::tcp_stream& stream,
                                                           std::string& endpoint);
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;

  struct Route {
    http::verb method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };

  boost::asio::ip::tcp::acceptor acceptor_;
  ServerLimits limits_;
  std::vector<Route> routes_;
  AnswerObserver observer_;
  std::vector<std::string> allowed_hosts_;  // lower case, with and without the port
};

}  // namespace quorvantis::inspect
