#include "inspect/local_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "support/hostport.hpp"
#include "support/strings.hpp"

namespace quorvantis::inspect {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return segments;
}

bool state_changing(http::verb method) {
  return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

// How long a cancelled server waits for its connections.
constexpr auto kStopGrace = std::chrono::seconds(1);

}  // namespace

LocalServer::LocalServer(tcp::acceptor acceptor, ServerLimits limits)
    : acceptor_(std::move(acceptor)), limits_(limits) {
  const tcp::endpoint bound = acceptor_.local_endpoint();
  const std::string port = std::to_string(bound.port());
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  const std::string address = bound.address().to_string();
  hosts.push_back(bound.address().is_v6() ? "[" + address + "]" : address);
  for (const std::string& host : hosts) {
    allowed_hosts_.push_back(host);
    allowed_hosts_.push_back(host + ":" + port);
  }
}

support::Result<std::unique_ptr<LocalServer>> LocalServer::Listen(
    const asio::any_io_executor& executor, const std::string& host, std::uint16_t port,
    ServerLimits limits) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return support::fail("listen tcp " + host + ": invalid address", std::error_code(ec));
  const tcp::endpoint endpoint(address, port);
  const std::string named = support::JoinHostPort(host, std::to_string(port));
  tcp::acceptor acceptor(executor);
  auto failed = [&](std::string_view step) {
    return support::fail(support::Error(
        "listen tcp " + named + ": " + std::string(step) + support::lower_first(ec.message()),
        std::error_code(ec)));
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed("");
#ifndef _WIN32
  // Lets a restart bind while old connections linger; on Windows the same
  // option would let two servers share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) return failed("bind: ");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("");
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(acceptor), limits));
}

void LocalServer::route(http::verb method, std::string pattern, Handler handler) {
  std::vector<std::string> segments = split_path(pattern);
  routes_.push_back(Route{method, std::move(pattern), std::move(segments), std::move(handler)});
}

tcp::endpoint LocalServer::local_endpoint() const { return acceptor_.local_endpoint(); }

std::string LocalServer::url() const {
  const tcp::endpoint bound = local_endpoint();
  return "http://" +
         support::JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
}

Response LocalServer::json(const Request& request, http::status status, std::string body) {
  Response response(status, request.version());
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response LocalServer::error(const Request& request, http::status status, std::string_view message) {
  return json(request, status, boost::json::serialize(boost::json::object{{"error", message}}));
}

bool LocalServer::host_allowed(std::string_view host) const {
  const std::string lower = support::ToLower(host);
  return std::find(allowed_hosts_.begin(), allowed_hosts_.end(), lower) != allowed_hosts_.end();
}

bool LocalServer::origin_allowed(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return host_allowed(origin.substr(kScheme.size()));
}

asio::awaitable<void> LocalServer::run() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::this_coro::throw_if_cancelled(false);
  support::TaskGroup connections(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none ||
        ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) continue;  // a connection that failed before it was accepted
    asio::co_spawn(executor, serve(std::move(socket)), connections.adapt(asio::detached));
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  connections.cancel();
  co_await connections.wait_empty(kStopGrace);
}

asio::awaitable<void> LocalServer::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits_.body_limit);
    parser.header_limit(64 * 1024);
    stream.expires_after(limits_.idle);
    auto [read_ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) {
      if (read_ec == http::error::body_limit) {
        Request request;
        auto answer = error(request, http::status::payload_too_large, "request body too large");
        answer.keep_alive(false);
        (void)co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    Request request = parser.release();
    std::string endpoint = "other";
    std::optional<Response> response = co_await dispatch(request, stream, endpoint);
    if (!response) break;  // a streaming handler had the connection
    if (observer_) observer_(endpoint, response->result_int());
    response->keep_alive(request.keep_alive());
    stream.expires_after(limits_.idle);
    auto [write_ec, written] =
        co_await http::async_write(stream, *response, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !response->keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<std::optional<Response>> LocalServer::dispatch(const Request& request,
                                                               beast::tcp_stream& stream,
                                                               std::string& endpoint) {
  const auto host = request.find(http::field::host);
  if (host == request.end() || !host_allowed(host->value())) {
    co_return error(request, http::status::forbidden, "host not allowed");
  }
  const auto origin = request.find(http::field::origin);
  if (state_changing(request.method()) && origin != request.end() &&
      !origin_allowed(origin->value())) {
    co_return error(request, http::status::forbidden, "cross-origin request refused");
  }
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) co_return error(request, http::status::bad_request, "bad request target");
  const std::vector<std::string> segments = split_path(target->encoded_path());
  bool path_known = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      if (route.segments[i].starts_with(':')) {
        params[route.segments[i].substr(1)] = segments[i];
      } else {
        match = route.segments[i] == segments[i];
      }
    }
    if (!match) continue;
    path_known = true;
    endpoint = route.pattern;
    if (route.method != request.method()) continue;
    RouteContext context{request, std::move(params), {}, stream};
    for (const auto& param : target->params()) context.query[param.key] = param.value;
    co_return co_await route.handler(context);
  }
  if (path_known) co_return error(request, http::status::method_not_allowed, "method not allowed");
  co_return error(request, http::status::not_found, "not found");
}

}  // namespace quorvantis::inspect
