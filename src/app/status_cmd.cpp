#include "app/status_cmd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "metrics/settings.hpp"
#include "support/duration.hpp"
#include "support/env.hpp"
#include "support/output.hpp"

namespace quorvantis::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kUsage =
    "usage: quorvantis status [--addr ADDR] [--wait-ready] [--timeout 30s] [--json]\n"
    "  --addr ADDR    the client's QUORVANTIS_METRICS address (default: that variable,\n"
    "                 else 127.0.0.1:9464)\n"
    "  --wait-ready   wait until the tunnels are ready\n"
    "  --timeout D    how long to wait (default 30s)\n"
    "  --json         print the server's answer as it is\n"
    "exit status: 0 ready, 3 not ready, 1 error, 2 usage\n";

int usage_error(std::string_view message) {
  support::print_err("{}\n{}", message, kUsage);
  return 2;
}

struct Answer {
  unsigned status;
  std::string body;
};

// One GET /ready, bounded by `limit`.
asio::awaitable<std::optional<Answer>> ask(const support::ListenAddress& address,
                                           std::chrono::nanoseconds limit, std::string* error) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  stream.expires_after(limit);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  const asio::ip::tcp::endpoint endpoint(ip, address.port);
  auto [connect_ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    *error = "connect " + address.address() + ": " + connect_ec.message();
    co_return std::nullopt;
  }
  http::request<http::string_body> request(http::verb::get, "/ready", 11);
  request.set(http::field::host, address.address());
  request.set(http::field::connection, "close");
  auto [write_ec, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) {
    *error = "write " + address.address() + ": " + write_ec.message();
    co_return std::nullopt;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_ec, read] =
      co_await http::async_read(stream, buffer, response, asio::as_tuple(asio::use_awaitable));
  if (read_ec) {
    *error = "read " + address.address() + ": " + read_ec.message();
    co_return std::nullopt;
  }
  co_return Answer{response.result_int(), std::move(response.body())};
}

asio::awaitable<int> run_status(StatusArgs args) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + args.timeout;
  std::optional<Answer> last;
  std::string error;
  asio::steady_timer pause(executor);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (auto answer = co_await ask(
            args.address, std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)),
            &error)) {
      last = std::move(*answer);
      auto ready = ReadReadyAnswer(last->status, last->body);
      if (!ready) {
        support::print_err("❌ {} did not answer as a quorvantis client (status {})\n",
                           args.address.address(), last->status);
        co_return 1;
      }
      if (ready->ready || !args.wait_ready) break;
    } else if (!args.wait_ready) {
      support::print_err("❌ {}\n", error);
      co_return 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    pause.expires_after(std::min<std::chrono::nanoseconds>(
        std::chrono::milliseconds(250), deadline - std::chrono::steady_clock::now()));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!last) {
    support::print_err("❌ no answer in time: {}\n", error);
    co_return 1;
  }
  auto ready = ReadReadyAnswer(last->status, last->body);
  if (args.json) {
    support::print_out("{}\n", last->body);
  } else {
    for (const std::string& line : ready->lines) support::print_out("{}\n", line);
  }
  co_return ready->ready ? 0 : 3;
}

}  // namespace

std::variant<StatusArgs, int> ReadStatusArgs(const std::vector<std::string>& args,
                                             std::optional<std::string> metrics_env) {
  StatusArgs out;
  std::optional<std::string> addr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") {
      support::write_stderr(kUsage);
      return 0;
    } else if (arg == "--wait-ready" && !value) {
      out.wait_ready = true;
    } else if (arg == "--json" && !value) {
      out.json = true;
    } else if (arg == "--addr") {
      addr = take();
      if (!addr) return usage_error("--addr needs a value");
    } else if (arg == "--timeout") {
      auto text = take();
      if (!text) return usage_error("--timeout needs a value");
      auto parsed = support::ParseDuration(*text);
      if (!parsed || *parsed <= std::chrono::nanoseconds::zero()) {
        return usage_error("--timeout " + *text + ": not a positive duration such as 30s");
      }
      out.timeout = *parsed;
    } else {
      return usage_error("unknown status argument: " + args[i]);
    }
  }
  if (!addr) addr = std::move(metrics_env);
  if (!addr) {
    out.address.port = 9464;
    return out;
  }
  auto parsed = metrics::ParseSettings(*addr);
  if (!parsed) return usage_error(parsed.error().message());
  if (!*parsed) return usage_error("the metrics endpoint is off (QUORVANTIS_METRICS=off)");
  out.address = **parsed;
  // A server listening on every address is asked on loopback.
  if (out.address.host == "0.0.0.0") out.address.host = "127.0.0.1";
  if (out.address.host == "::") out.address.host = "::1";
  return out;
}

std::optional<ReadyAnswer> ReadReadyAnswer(unsigned status, const std::string& body) {
  if (status != 200 && status != 503) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const boost::json::object& object = parsed.as_object();
  const auto* ready = object.if_contains("ready");
  if (ready == nullptr || !ready->is_bool() || ready->as_bool() != (status == 200)) {
    return std::nullopt;
  }
  ReadyAnswer answer{ready->as_bool(), {}};
  if (answer.ready) {
    answer.lines.emplace_back("ready");
  } else {
    const auto* reason = object.if_contains("reason");
    answer.lines.push_back(std::string("not ready: ") + (reason != nullptr && reason->is_string()
                                                             ? std::string(reason->as_string())
                                                             : std::string("no reason given")));
  }
  if (const auto* tunnels = object.if_contains("tunnels");
      tunnels != nullptr && tunnels->is_array()) {
    for (const auto& t : tunnels->as_array()) {
      if (!t.is_object()) continue;
      const auto* id = t.as_object().if_contains("id");
      const auto* up = t.as_object().if_contains("up");
      const auto* why = t.as_object().if_contains("reason");
      if (id == nullptr || !id->is_string() || up == nullptr || !up->is_bool()) continue;
      std::string line = "tunnel " + std::string(id->as_string()) + ": ";
      line += up->as_bool() ? "up" : "down";
      if (why != nullptr && why->is_string()) line += " (" + std::string(why->as_string()) + ")";
      answer.lines.push_back(std::move(line));
    }
  }
  return answer;
}

int RunStatusCommand(const std::vector<std::string>& args) {
  auto read = ReadStatusArgs(args, support::GetEnv("QUORVANTIS_METRICS"));
  if (const int* exit = std::get_if<int>(&read)) return *exit;
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run_status(std::get<StatusArgs>(read)),
                 [&](std::exception_ptr failure, int result) {
                   if (!failure) status = result;
                 });
  io.run();
  return status;
}

}  // namespace quorvantis::app
