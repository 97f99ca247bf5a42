#include "inspect/inspector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "dataplane/bridge.hpp"
#include "inspect/capture.hpp"
#include "support/strings.hpp"
#include "support/waiter.hpp"

namespace quorvantis::inspect {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

bool flag(const RouteContext& c, const std::string& name) {
  auto it = c.query.find(name);
  return it != c.query.end() && (it->second == "1" || it->second == "true");
}

std::string query(const RouteContext& c, const std::string& name) {
  auto it = c.query.find(name);
  return it == c.query.end() ? std::string() : it->second;
}

Response ok_json(const Request& request, const json::value& value) {
  return LocalServer::json(request, http::status::ok, json::serialize(value));
}

Response no_content(const Request& request) {
  Response response(http::status::no_content, request.version());
  response.prepare_payload();
  return response;
}

Response text(const Request& request, std::string_view type, std::string body) {
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The request of an exchange as it is sent again: its bytes as they came,
// or rebuilt with the edits applied.
std::expected<std::string, std::string> replay_bytes(const Exchange& original,
                                                     const json::object* edits) {
  const Message& request = original.request;
  if (!original.inspectable) return std::unexpected("this row is not an HTTP exchange");
  if (!request.complete || request.truncated) {
    return std::unexpected("the request body was not stored whole (" +
                           std::to_string(request.body_size) +
                           " bytes), so it cannot be sent again");
  }
  if (edits == nullptr)
    return request.head.raw + (request.head.chunked ? request.wire : request.body);

  std::string method = request.head.method;
  std::string target = request.head.target;
  std::string body = request.body;
  Headers headers = request.head.headers;
  for (const auto& kv : *edits) {
    if (kv.key() == "method" || kv.key() == "path" || kv.key() == "body") {
      if (!kv.value().is_string())
        return std::unexpected(std::string(kv.key()) + " must be a string");
      const std::string value(kv.value().as_string());
      if (kv.key() == "method") {
        if (value.empty() || value.find_first_of(" \r\n\t") != std::string::npos) {
          return std::unexpected("method must be a token");
        }
        method = value;
      } else if (kv.key() == "path") {
        if (!value.starts_with("/") || value.find_first_of(" \r\n\t") != std::string::npos) {
          return std::unexpected("path must start with / and hold no blanks");
        }
        target = value;
      } else {
        body = value;
      }
    } else if (kv.key() == "headers") {
      if (!kv.value().is_object()) return std::unexpected("headers must be an object");
      const json::object& h = kv.value().as_object();
      for (const auto& part : h) {
        if (part.key() == "remove") {
          if (!part.value().is_array()) return std::unexpected("headers.remove must be an array");
          for (const json::value& name : part.value().as_array()) {
            if (!name.is_string()) return std::unexpected("headers.remove holds names");
            std::erase_if(headers, [&](const Header& x) {
              return support::EqualFold(x.name, std::string_view(name.as_string()));
            });
          }
        } else if (part.key() == "set") {
          if (!part.value().is_object()) return std::unexpected("headers.set must be an object");
          for (const auto& set : part.value().as_object()) {
            if (!set.value().is_string()) return std::unexpected("headers.set values are strings");
            const std::string name(set.key());
            const std::string value(set.value().as_string());
            if (name.empty() || name.find_first_of(" :\r\n\t") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos) {
              return std::unexpected("header " + support::Quote(name) + " is not valid");
            }
            std::erase_if(headers,
                          [&](const Header& x) { return support::EqualFold(x.name, name); });
            headers.push_back(Header{name, value});
          }
        } else {
          return std::unexpected("headers takes set and remove");
        }
      }
    } else {
      return std::unexpected("unknown field " + support::Quote(kv.key()));
    }
  }
  // The body is sent whole with its length, however it came.
  std::erase_if(headers, [](const Header& x) {
    return support::EqualFold(x.name, "content-length") ||
           support::EqualFold(x.name, "transfer-encoding");
  });
  std::string out = method + " " + target + " " + request.head.proto + "\r\n";
  for (const Header& h : headers) out += h.name + ": " + h.value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n" + body;
  return out;
}

std::string event_text(const Exchange& exchange, bool added) {
  RecordOptions options;
  options.raw = false;
  return std::string("event: ") + (added ? "created" : "updated") +
         "\ndata: " + json::serialize(RecordJSON(exchange, options)) + "\n\n";
}

}  // namespace

Inspector::Inspector(const asio::any_io_executor& executor, Settings settings, std::string version,
                     std::unique_ptr<LocalServer> server)
    : executor_(executor),
      settings_(std::move(settings)),
      version_(std::move(version)),
      store_(std::make_shared<Store>(settings_.max_bytes)),
      server_(std::move(server)) {}

support::Result<std::shared_ptr<Inspector>> Inspector::Start(const asio::any_io_executor& executor,
                                                             Settings settings,
                                                             std::string version) {
  auto server = LocalServer::Listen(executor, settings.host, settings.port,
                                    ServerLimits{.body_limit = settings.api_body_limit});
  if (!server) return support::fail(std::move(server.error()));
  std::shared_ptr<Inspector> inspector(
      new Inspector(executor, std::move(settings), std::move(version), std::move(*server)));
  inspector->add_routes();
  return inspector;
}

void Inspector::add_tunnel(TunnelInfo tunnel) {
  const std::string name = tunnel.name;
  dataplane::StreamTapFactory taps =
      MakeTapFactory(store_, settings_.capture, tunnel.name, tunnel.proto);
  tunnels_.insert_or_assign(name, Known{std::move(tunnel), true, std::move(taps)});
}

void Inspector::remove_tunnel(const std::string& name) {
  if (auto at = tunnels_.find(name); at != tunnels_.end()) {
    at->second.current = false;
    at->second.taps = nullptr;
  }
}

dataplane::StreamTapSource Inspector::tap_source() {
  std::weak_ptr<Inspector> weak = weak_from_this();
  return [weak](std::string_view tunnel_id,
                const std::string& dst) -> std::unique_ptr<dataplane::StreamTap> {
    auto self = weak.lock();
    if (!self) return nullptr;
    auto at = self->tunnels_.find(tunnel_id);
    if (at == self->tunnels_.end() || !at->second.taps) return nullptr;
    return at->second.taps(dst);
  };
}

const TunnelInfo& Inspector::tunnel_of(const Exchange& exchange) const {
  static const TunnelInfo unknown;
  auto at = tunnels_.find(exchange.tunnel_name);
  return at == tunnels_.end() ? unknown : at->second.info;
}

std::size_t Inspector::current_tunnels() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(tunnels_, [](const auto& entry) { return entry.second.current; }));
}

asio::awaitable<void> Inspector::run() {
  auto self = shared_from_this();
  co_await server_->run();
}

asio::awaitable<std::expected<ExchangePtr, Inspector::ReplayFailure>> Inspector::replay(
    ExchangePtr original, const json::object* edits) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto bytes = replay_bytes(*original, edits);
  if (!bytes) co_return std::unexpected(ReplayFailure{http::status::bad_request, bytes.error()});
  const TunnelInfo tunnel = tunnel_of(*original);
  if (!support::EqualFold(tunnel.proto, "http")) {
    co_return std::unexpected(ReplayFailure{http::status::bad_request,
                                            "only exchanges of an http tunnel can be replayed"});
  }
  std::string addr = tunnel.addr;
  if (addr.find(':') == std::string::npos) addr = "127.0.0.1:" + addr;
  auto backend = co_await dataplane::connect_backend(addr, settings_.replay_connect);
  if (!backend) {
    co_return std::unexpected(ReplayFailure{http::status::bad_gateway, backend.error().message()});
  }
  HttpCapture capture(store_, settings_.capture, tunnel.name, original->id);
  capture.request_bytes(*bytes);
  // The whole exchange, sending included, within the answer bound.
  auto exchange = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto [write_ec, written] = co_await asio::async_write(*backend, asio::buffer(*bytes),
                                                          asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return "write: " + support::lower_first(write_ec.message());
    std::vector<char> buffer(64 * 1024);
    while (!capture.answered() && !capture.stopped()) {
      auto [ec, n] = co_await backend->async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
      capture.response_bytes(std::string_view(buffer.data(), n));
      if (ec == asio::error::eof) break;
      if (ec) co_return "read: " + support::lower_first(ec.message());
    }
    co_return std::nullopt;
  };
  asio::steady_timer timer(executor_);
  timer.expires_after(settings_.replay_answer);
  auto outcome = co_await (exchange() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  capture.closed();
  ExchangePtr replayed = capture.first();
  if (outcome.index() == 1) {
    if (replayed) replayed->note = "no complete answer within the replay's time limit";
    co_return std::unexpected(ReplayFailure{http::status::bad_gateway,
                                            "the local target gave no complete answer in time"});
  }
  if (auto failure = std::get<0>(outcome)) {
    co_return std::unexpected(ReplayFailure{http::status::bad_gateway, *failure});
  }
  if (!replayed || !replayed->response) {
    co_return std::unexpected(
        ReplayFailure{http::status::bad_gateway, "the local target closed without an answer"});
  }
  co_return replayed;
}

asio::awaitable<void> Inspector::stream_events(RouteContext& context) {
  auto self = shared_from_this();
  boost::beast::tcp_stream& stream = context.stream;
  stream.expires_never();
  // What changed since the last write, each exchange once; written from the
  // exchange's state at the time of writing.
  struct Pending {
    std::vector<std::pair<std::weak_ptr<Exchange>, bool>> items;
    std::set<const Exchange*> queued;
    bool overflow{false};
    support::Event wake;
  };
  auto pending = std::make_shared<Pending>();
  const std::size_t queue_limit = settings_.events_queue_limit;
  const std::uint64_t listener =
      store_->listen([pending, queue_limit](const ExchangePtr& e, bool added) {
        if (!pending->queued.insert(e.get()).second) {
          if (added) pending->items.emplace_back(e, true);
        } else {
          pending->items.emplace_back(e, added);
        }
        if (pending->items.size() > queue_limit) pending->overflow = true;
        pending->wake.set();
      });
  struct Unlisten {
    Store& store;
    std::uint64_t id;
    ~Unlisten() { store.unlisten(id); }
  } unlisten{*store_, listener};

  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: keep-alive\r\n\r\nretry: 1000\n\n";
  constexpr auto kKeepAlive = std::chrono::seconds(15);
  asio::steady_timer gather(executor_);
  for (;;) {
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    out.clear();
    const auto written_at = asio::steady_timer::clock_type::now();
    if (pending->items.empty()) {
      pending->wake.reset();
      const auto woke = co_await pending->wake.wait(support::Waiter::clock::now() + kKeepAlive);
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
      if (woke == support::Waiter::Outcome::timed_out) out = ": keep-alive\n\n";
    }
    // Under load the events of one interval go out together: an exchange
    // made and answered meanwhile is one event, serialised once, and the
    // io thread spends on a reader no more than the queue limit allows.
    // After a quiet spell the first change goes out at once.
    if (asio::steady_timer::clock_type::now() - written_at < settings_.events_interval) {
      gather.expires_at(written_at + settings_.events_interval);
      (void)co_await gather.async_wait(asio::as_tuple(asio::use_awaitable));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
    }
    // A reader that cannot keep up is dropped; its browser reconnects and
    // reloads the list.
    if (pending->overflow) break;
    for (auto& [weak, added] : pending->items) {
      if (ExchangePtr e = weak.lock(); e && !e->evicted) out += event_text(*e, added);
    }
    pending->items.clear();
    pending->queued.clear();
  }
}

void Inspector::add_routes() {
  LocalServer& s = *server_;
  // The server lives in this object, so its handlers may refer to it.
  Inspector* self = this;
  using Verb = http::verb;

  s.route(Verb::get, "/", [](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
    Response page = text(c.request, "text/html; charset=utf-8", std::string(PageHTML()));
    page.set("Content-Security-Policy",
             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
             "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'");
    page.set("X-Frame-Options", "DENY");
    page.prepare_payload();
    co_return page;
  });

  s.route(Verb::get, "/api/tunnels",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            json::array tunnels;
            for (const auto& [name, known] : self->tunnels_) {
              if (!known.current) continue;
              const TunnelInfo& t = known.info;
              json::object entry{{"name", t.name},
                                 {"uri", "/api/tunnels/" + t.name},
                                 {"public_url", t.public_url},
                                 {"proto", t.proto},
                                 {"config", json::object{{"addr", t.addr}}}};
              if (!t.label.empty()) entry["label"] = t.label;
              tunnels.push_back(std::move(entry));
            }
            co_return ok_json(c.request, json::object{{"tunnels", std::move(tunnels)}});
          });

  s.route(
      Verb::get, "/api/status",
      [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
        co_return ok_json(
            c.request,
            json::object{{"status", self->current_tunnels() > 0 ? "online" : "starting"},
                         {"version", self->version_},
                         {"inspector", json::object{{"url", self->url()}}},
                         {"store", json::object{{"used_bytes", self->store_->used()},
                                                {"max_bytes", self->store_->max_bytes()},
                                                {"exchanges", self->store_->exchanges().size()}}},
                         {"tunnels", self->current_tunnels()}});
      });

  s.route(Verb::get, "/api/requests/http",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            std::size_t limit = 50;
            if (const std::string l = query(c, "limit"); !l.empty()) {
              char* end = nullptr;
              const unsigned long long parsed = std::strtoull(l.c_str(), &end, 10);
              if (end == l.c_str() || *end != '\0' || parsed == 0) {
                co_return LocalServer::error(c.request, http::status::bad_request,
                                             "limit must be a positive number");
              }
              limit = static_cast<std::size_t>(std::min<unsigned long long>(parsed, 100000));
            }
            const Filter filter{.q = query(c, "q"),
                                .method = query(c, "method"),
                                .status = query(c, "status"),
                                .path = query(c, "path"),
                                .tunnel_name = query(c, "tunnel_name")};
            RecordOptions options;
            options.reveal = flag(c, "reveal");
            options.raw = !flag(c, "summary");
            json::array requests;
            const auto& all = self->store_->exchanges();
            for (auto it = all.rbegin(); it != all.rend() && requests.size() < limit; ++it) {
              if (Matches(**it, filter)) requests.push_back(RecordJSON(**it, options));
            }
            co_return ok_json(c.request, json::object{{"requests", std::move(requests)}});
          });

  s.route(Verb::delete_, "/api/requests/http",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            self->store_->clear();
            co_return no_content(c.request);
          });

  // Replay as scripts of other inspectors know it: {"id"} in, 204 out.
  s.route(Verb::post, "/api/requests/http",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            boost::system::error_code ec;
            json::value body = json::parse(c.request.body(), ec);
            if (ec || !body.is_object() || !body.as_object().contains("id") ||
                !body.as_object().at("id").is_string()) {
              co_return LocalServer::error(c.request, http::status::bad_request,
                                           "expected a JSON object with a string \"id\"");
            }
            ExchangePtr original =
                self->store_->find(std::string(body.as_object().at("id").as_string()));
            if (!original)
              co_return LocalServer::error(c.request, http::status::not_found, "unknown id");
            auto replayed = co_await self->replay(original, nullptr);
            if (!replayed) {
              co_return LocalServer::error(c.request, replayed.error().status,
                                           replayed.error().message);
            }
            co_return no_content(c.request);
          });

  s.route(
      Verb::get, "/api/requests/http.har",
      [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
        std::vector<ExchangePtr> all(self->store_->exchanges().begin(),
                                     self->store_->exchanges().end());
        Response har = text(
            c.request, "application/json",
            json::serialize(HarLog(
                all, [&self](const Exchange& e) -> const TunnelInfo& { return self->tunnel_of(e); },
                self->version_, flag(c, "reveal"))));
        har.set(http::field::content_disposition, "attachment; filename=\"quorvantis.har\"");
        co_return har;
      });

  s.route(Verb::get, "/api/requests/http/:id",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            ExchangePtr e = self->store_->find(c.params["id"]);
            if (!e) co_return LocalServer::error(c.request, http::status::not_found, "unknown id");
            RecordOptions options;
            options.reveal = flag(c, "reveal");
            options.body = true;
            co_return ok_json(c.request, RecordJSON(*e, options));
          });

  s.route(Verb::get, "/api/requests/http/:id/curl",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            ExchangePtr e = self->store_->find(c.params["id"]);
            if (!e) co_return LocalServer::error(c.request, http::status::not_found, "unknown id");
            if (!e->inspectable) {
              co_return LocalServer::error(c.request, http::status::bad_request,
                                           "this row is not an HTTP exchange");
            }
            co_return text(c.request, "text/plain; charset=utf-8",
                           CurlCommand(*e, self->tunnel_of(*e), flag(c, "reveal")) + "\n");
          });

  s.route(Verb::get, "/api/requests/http/:id/har",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            ExchangePtr e = self->store_->find(c.params["id"]);
            if (!e) co_return LocalServer::error(c.request, http::status::not_found, "unknown id");
            co_return text(c.request, "application/json",
                           json::serialize(HarLog({e}, self->tunnel_of(*e), self->version_,
                                                  flag(c, "reveal"))));
          });

  s.route(Verb::post, "/api/requests/http/:id/replay",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            ExchangePtr original = self->store_->find(c.params["id"]);
            if (!original)
              co_return LocalServer::error(c.request, http::status::not_found, "unknown id");
            std::optional<json::object> edits;
            if (!support::TrimSpace(c.request.body()).empty()) {
              boost::system::error_code ec;
              json::value body = json::parse(c.request.body(), ec);
              if (ec || !body.is_object()) {
                co_return LocalServer::error(c.request, http::status::bad_request,
                                             "expected a JSON object of edits");
              }
              edits = std::move(body.as_object());
            }
            auto replayed = co_await self->replay(original, edits ? &*edits : nullptr);
            if (!replayed) {
              co_return LocalServer::error(c.request, replayed.error().status,
                                           replayed.error().message);
            }
            RecordOptions options;
            options.reveal = flag(c, "reveal");
            options.body = true;
            co_return ok_json(c.request, json::object{{"id", (*replayed)->id},
                                                      {"replay", RecordJSON(**replayed, options)},
                                                      {"diff", Diff(*original, **replayed)}});
          });

  s.route(Verb::get, "/api/events",
          [self](RouteContext& c) -> asio::awaitable<std::optional<Response>> {
            co_await self->stream_events(c);
            co_return std::nullopt;
          });
}

}  // namespace quorvantis::inspect
