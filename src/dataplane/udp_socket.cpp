#include "dataplane/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/websocket_dial.hpp"
#include "support/hostport.hpp"
#include "support/strings.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using support::Error;
using support::Result;

std::string endpoint_text(const udp::endpoint& endpoint) {
  return support::JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

Error udp_error(std::string_view op, const udp::endpoint& endpoint,
                const boost::system::error_code& ec) {
  const std::string prefix = std::string(op) + " udp " + endpoint_text(endpoint) + ": ";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(prefix + "use of closed network connection", net::WsErrc::closed_connection);
  }
  return Error(prefix + support::lower_first(ec.message()), std::error_code(ec));
}

asio::awaitable<Result<udp::endpoint>> resolve_udp_addr(std::string address) {
  auto parsed = support::ParseHostPort(address);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (parsed->host.empty()) {
    // Every local address: the IPv6 wildcard, which takes IPv4 as well where
    // the socket allows it (bind_udp), else the IPv4 one.
    co_return udp::endpoint(asio::ip::address_v6::any(), parsed->port);
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(parsed->host, parsed->port_text(),
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec || found.empty()) {
    co_return support::fail(
        "lookup " + parsed->host + ": " + support::lower_first(ec ? ec.message() : "no such host"),
        std::error_code(ec));
  }
  // An IPv4 result first, as a name usually means its IPv4 address locally.
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return found.begin()->endpoint();
}

void widen_socket_buffers(udp::socket& socket, int bytes) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
}

}  // namespace quorvantis::dataplane
