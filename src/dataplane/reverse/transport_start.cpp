#include "dataplane/reverse/transport_start.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/reverse/local_relay.hpp"
#include "dataplane/udp_socket.hpp"
#include "support/platform_socket.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using support::Result;
using support::Status;

asio::awaitable<Result<RelaySocket>> open_relay_socket(asio::any_io_executor executor,
                                                       RelayAddress relay) {
  udp::resolver resolver(executor);
  auto [rec, results] =
      co_await resolver.async_resolve(relay.host, relay.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return support::fail("lookup " + relay.host + ": " + rec.message(), rec);
  if (results.empty()) co_return support::fail("lookup " + relay.host + ": no address");
  RelaySocket opened{udp::socket(executor), results.begin()->endpoint(), {}};
  udp::socket& socket = opened.socket;
  boost::system::error_code ec;
  socket.open(opened.remote.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(opened.remote.protocol(), 0), ec);
  if (!ec) socket.connect(opened.remote, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) widen_socket_buffers(socket, kRunSocketBuffer);
  if (!ec) support::platform::IgnoreUDPPortUnreachable(socket);
  if (!ec) opened.local = socket.local_endpoint(ec);
  if (ec) co_return support::fail("dial udp " + relay.address + ": " + ec.message(), ec);
  co_return std::move(opened);
}

asio::awaitable<Status> start_datagram_transport(ReverseTarget target, TransportDialer dial) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = co_await resolve_udp_addr(target.listen_addr);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto listener = bind_udp(executor, *endpoint);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  auto relay = relay_address(target.serverURL, target.port);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  auto transport = co_await dial(executor, std::move(*relay));
  if (!transport) co_return std::unexpected(std::move(transport.error()));

  // Cancelled (the end of the run), the wait below ends by an exception;
  // the connection is closed then too, which ends its loops.
  struct CloseOnce {
    DatagramTransport& transport;
    bool closed{false};
    void close() {
      if (closed) return;
      closed = true;
      transport.close();
    }
    ~CloseOnce() { close(); }
  } guard{**transport};

  Status result = co_await (*transport)->relay(*listener, target);
  guard.close();
  boost::system::error_code ignored;
  listener->close(ignored);
  co_return result;
}

}  // namespace quorvantis::dataplane
