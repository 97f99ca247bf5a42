#include "app/probe.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/validation.hpp"
#include "support/hostport.hpp"
#include "support/strings.hpp"

namespace quorvantis::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A TCP connection to the target within `limit`, or the reason there is none.
asio::awaitable<support::Result<tcp::socket>> connect(const support::Address& address,
                                                      std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  const auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        address.host, address.port_text(), tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return resolve_ec;
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    co_return connect_ec;
  };
  auto outcome = co_await (attempt() || sleep_for(limit));
  if (outcome.index() == 1) co_return support::fail("no answer within the time limit");
  if (auto ec = std::get<0>(outcome)) co_return support::fail(ec.message());
  co_return std::move(socket);
}

// Whether a TLS handshake with the target completes (any certificate).
asio::awaitable<bool> speaks_tls(const support::Address& address,
                                 std::chrono::steady_clock::duration limit) {
  auto socket = co_await connect(address, limit);
  if (!socket) co_return false;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(std::move(*socket), context);
  const auto handshake = [&]() -> asio::awaitable<bool> {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto outcome = co_await (handshake() || sleep_for(limit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace

asio::awaitable<ProbeResult> ProbeTarget(const config::Config& config,
                                         std::chrono::steady_clock::duration limit) {
  const std::string& target = config.TargetAddr;
  if (support::EqualFold(config.Protocol, "udp")) {
    if (config::IsUDPReverseMode(config)) {
      co_return ProbeResult{true, fmt::format("💡 UDP reverse mode listens on {}; nothing to probe",
                                              config.UDPListen)};
    }
    co_return ProbeResult{true, fmt::format("💡 {}: UDP has no handshake; not probed", target)};
  }
  auto address = support::ParseHostPort(target);
  if (!address) co_return ProbeResult{false, fmt::format("❌ {}", address.error().message())};
  auto socket = co_await connect(*address, limit);
  if (!socket) {
    co_return ProbeResult{
        false, fmt::format("❌ {} is not reachable: {}", target, socket.error().message())};
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  if (config.Protocol == "tcp") {
    co_return ProbeResult{true, fmt::format("✅ {} accepts connections", target)};
  }
  const bool tls = co_await speaks_tls(*address, limit);
  if (config.Protocol == "http" && tls) {
    co_return ProbeResult{false, fmt::format("⚠️  {} is a TLS server but the tunnel is plain "
                                             "http; use protocol: https",
                                             target)};
  }
  if (config.Protocol == "https" && !tls) {
    co_return ProbeResult{false, fmt::format("⚠️  {} does not answer TLS but the tunnel is "
                                             "https; use protocol: http",
                                             target)};
  }
  co_return ProbeResult{true, fmt::format("✅ {} answers ({})", target, config.Protocol)};
}

}  // namespace quorvantis::app
