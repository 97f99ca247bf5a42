#include "app/observe.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/build_info.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "metrics/registry.hpp"
#include "support/logger.hpp"

namespace quorvantis::app {

namespace asio = boost::asio;
namespace http = inspect::http;
using inspect::LocalServer;
using inspect::Response;
using inspect::RouteContext;

void AddHealthRoutes(LocalServer& server) {
  server.set_answer_observer([](std::string_view endpoint, unsigned code) {
    metrics::Global().count_api(endpoint, code);
  });
  server.route(
      http::verb::get, "/metrics", [](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
        Response response(http::status::ok, c.request.version());
        response.set(http::field::content_type, metrics::kContentType);
        response.set(http::field::cache_control, "no-store");
        response.body() = metrics::Render(metrics::Global(), kVersion, metrics::ReadProcessStats(),
                                          metrics::Clock::now());
        response.prepare_payload();
        co_return response;
      });
  server.route(
      http::verb::get, "/ready", [](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
        const metrics::Readiness readiness =
            metrics::CheckReady(metrics::Global(), metrics::Clock::now());
        boost::json::array tunnels;
        for (const auto& t : readiness.tunnels) {
          boost::json::object entry{{"id", t.id}, {"up", !t.not_up}};
          if (t.not_up) entry["reason"] = *t.not_up;
          tunnels.push_back(std::move(entry));
        }
        boost::json::object body{{"ready", readiness.ready}, {"tunnels", std::move(tunnels)}};
        if (!readiness.ready) body["reason"] = readiness.reason;
        co_return LocalServer::json(
            c.request, readiness.ready ? http::status::ok : http::status::service_unavailable,
            boost::json::serialize(body));
      });
  server.route(http::verb::get, "/healthz",
               [](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
                 co_return LocalServer::json(c.request, http::status::ok, R"({"ok":true})");
               });
}

namespace {

std::string_view CodeClass(int status) {
  static constexpr std::array<std::string_view, 6> kClasses{"other", "1xx", "2xx",
                                                            "3xx",   "4xx", "5xx"};
  const int hundreds = status / 100;
  return hundreds >= 1 && hundreds <= 5 ? kClasses[static_cast<std::size_t>(hundreds)]
                                        : kClasses[0];
}

}  // namespace

void MeasureHTTPExchanges(inspect::Store& store) {
  store.listen([](const inspect::ExchangePtr& e, bool) {
    if (e->measured || !e->inspectable || !e->replay_of.empty() || !e->duration || !e->response ||
        !e->response->complete) {
      return;
    }
    e->measured = true;
    metrics::HTTPCounters& http = metrics::Global().tunnel(e->tunnel_name).http;
    metrics::Increment(http.requests, CodeClass(e->response->head.status));
    http.duration.observe(std::chrono::duration<double>(*e->duration).count());
  });
}

support::Result<std::shared_ptr<inspect::Inspector>> StartInspector(
    const asio::any_io_executor& executor, const inspect::Settings* settings,
    support::TaskGroup& tasks) {
  if (settings == nullptr) return nullptr;
  auto started = inspect::Inspector::Start(executor, *settings, kVersion);
  if (!started) return support::fail(std::move(started.error()));
  asio::co_spawn(executor, (*started)->run(), tasks.adapt(asio::detached));
  MeasureHTTPExchanges((*started)->store());
  support::logf("[INFO] inspector: {}", (*started)->url());
  if (!settings->loopback()) {
    support::logf(
        "[WARN] inspector listens on {}: anyone who can reach it sees the tunnel's traffic",
        settings->address());
  }
  return std::move(*started);
}

support::Status StartHealthServer(const asio::any_io_executor& executor,
                                  const std::optional<support::ListenAddress>& address,
                                  LocalServer* inspector,
                                  std::optional<support::ListenAddress> inspector_address,
                                  support::TaskGroup& tasks) {
  if (!address) return {};
  if (inspector != nullptr && inspector_address == address) {
    AddHealthRoutes(*inspector);
    support::logf("[INFO] metrics: {}/metrics", inspector->url());
    return {};
  }
  auto server = LocalServer::Listen(executor, address->host, address->port);
  if (!server) return support::fail(std::move(server.error()));
  std::shared_ptr<LocalServer> shared(std::move(*server));
  AddHealthRoutes(*shared);
  support::logf("[INFO] metrics: {}/metrics", shared->url());
  if (!address->loopback()) {
    support::logf("[WARN] metrics listen on {}: anyone who can reach it sees the tunnel's state",
                  address->address());
  }
  asio::co_spawn(
      executor, [shared]() -> asio::awaitable<void> { co_await shared->run(); },
      tasks.adapt(asio::detached));
  return {};
}

}  // namespace quorvantis::app
