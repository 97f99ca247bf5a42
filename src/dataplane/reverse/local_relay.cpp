#include "dataplane/reverse/local_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "dataplane/udp_queue.hpp"
#include "dataplane/udp_socket.hpp"
#include "support/platform_socket.hpp"
#include "support/strings.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using support::Error;
using support::Result;
using support::Status;
using namespace asio::experimental::awaitable_operators;

Result<udp::socket> bind_udp(const asio::any_io_executor& executor, const udp::endpoint& endpoint) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  udp::endpoint local = endpoint;
  socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6() && local.address().is_unspecified()) {
    // Dual stack where the system allows it; otherwise fall back to IPv4.
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      socket.close(ec);
      local = udp::endpoint(asio::ip::address_v4::any(), endpoint.port());
      socket.open(local.protocol(), ec);
    }
  } else if (ec && local.address().is_v6() && local.address().is_unspecified()) {
    local = udp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    socket.open(local.protocol(), ec);
  }
  if (ec) return support::fail(udp_error("listen", local, ec));
  socket.bind(local, ec);
  if (ec) {
    return support::fail(Error(
        "listen udp " + endpoint_text(local) + ": bind: " + support::lower_first(ec.message()),
        std::error_code(ec)));
  }
  widen_socket_buffers(socket, kRunSocketBuffer);
  support::platform::IgnoreUDPPortUnreachable(socket);
  return socket;
}

asio::awaitable<Result<udp::socket>> listen_udp_local(std::string listen_address) {
  auto endpoint = co_await resolve_udp_addr(std::move(listen_address));
  if (!endpoint) co_return std::unexpected(support::wrap("resolve udp listen", endpoint.error()));
  auto socket = bind_udp(co_await asio::this_coro::executor, *endpoint);
  if (!socket) co_return std::unexpected(support::wrap("listen udp", socket.error()));
  co_return std::move(*socket);
}

asio::awaitable<Status> run_local_to_transport(udp::socket& socket, LastPeer& last, PacketSink sink,
                                               metrics::UDPCounters* counters) {
  UDPPumpOptions options;
  options.name = "udp reverse mode";
  options.counters = counters;
  options.on_receive = [&last](const udp::endpoint& from) { last.endpoint = from; };
  co_return co_await pump_udp(
      socket,
      [&sink](std::span<const std::uint8_t> datagram, const udp::endpoint&) {
        return sink(datagram);
      },
      std::move(options));
}

asio::awaitable<Status> run_transport_to_local(udp::socket& socket, LastPeer& last,
                                               PacketSource source,
                                               metrics::UDPCounters* counters) {
  std::vector<std::uint8_t> payload;
  for (;;) {
    if (auto got = co_await source(payload); !got) co_return got;
    if (!last.endpoint) {  // nobody to answer yet
      if (counters != nullptr) metrics::Increment(counters->drops, "no_peer");
      continue;
    }
    const udp::endpoint peer = *last.endpoint;
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(payload), peer,
                                                 asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (counters != nullptr) metrics::Increment(counters->drops, "write_failed");
      co_return support::fail(udp_error("write", peer, ec));
    }
    if (counters != nullptr) ++counters->in;
  }
}

asio::awaitable<Status> relay_local_udp(udp::socket& socket, PacketSink sink, PacketSource source,
                                        metrics::UDPCounters* counters) {
  LastPeer last;
  auto first = co_await (run_local_to_transport(socket, last, std::move(sink), counters) ||
                         run_transport_to_local(socket, last, std::move(source), counters));
  co_return std::visit([](Status& s) { return std::move(s); }, first);
}

}  // namespace quorvantis::dataplane
