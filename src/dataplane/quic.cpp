#include "dataplane/quic.hpp"

#include <boost/asio/this_coro.hpp>

#include "dataplane/quic_conn.hpp"
#include "dataplane/quic_udp.hpp"
#include "dataplane/relay_address.hpp"
#include "dataplane/udp_local.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

asio::awaitable<support::Status> StartQUICDataPlaneUDP(std::string serverURL, std::string quicPort,
                                                       std::string tunnelID,
                                                       std::string dpAuthToken, std::string dst,
                                                       std::string listenAddr) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = co_await resolveUDPAddr(listenAddr);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto listener = bindUDP(executor, *endpoint);
  if (!listener) co_return std::unexpected(std::move(listener.error()));

  auto relay = relayAddress(serverURL, quicPort);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  QUICSettings settings;
  auto conn = co_await DialQUIC(executor, *relay, settings);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  QUICRunOptions options;
  options.header = {std::move(dpAuthToken), std::move(dst), std::move(tunnelID)};
  auto ended = co_await runQUICDatagrams(*listener, *conn, options);
  closeQUICConnection(**conn);
  boost::system::error_code ignored;
  listener->close(ignored);
  co_return std::unexpected(std::move(ended));
}

}  // namespace quorvantis::dataplane
