#include "dataplane/reverse/quic.hpp"

#include <boost/asio/this_coro.hpp>

#include "dataplane/reverse/quic_conn.hpp"
#include "dataplane/reverse/quic_udp.hpp"
#include "dataplane/reverse/udp_local.hpp"
#include "metrics/registry.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

asio::awaitable<support::Status> StartQUICDataPlaneUDP(std::string serverURL, std::string quic_port,
                                                       std::string tunnelID,
                                                       std::string dpAuthToken, std::string dst,
                                                       std::string listen_addr) {
  auto executor = co_await asio::this_coro::executor;
  auto ends = co_await open_reverse_udp_ends(std::move(listen_addr), std::move(serverURL),
                                             std::move(quic_port));
  if (!ends) co_return std::unexpected(std::move(ends.error()));
  auto& listener = ends->listener;
  QUICSettings settings;
  auto conn = co_await DialQUIC(executor, ends->relay, settings);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // Cancelled (the end of the run), the wait below ends by an exception;
  // the connection is closed then too, which ends its loops.
  struct CloseOnUnwind {
    QUICConnection& conn;
    bool closed{false};
    ~CloseOnUnwind() {
      if (!closed) (void)conn.Close();
    }
  } guard{**conn};

  QUICRunOptions options;
  options.counters = &metrics::Global().tunnel(tunnelID).udp;
  options.header = {std::move(dpAuthToken), std::move(dst), std::move(tunnelID)};
  auto ended = co_await run_quic_datagrams(listener, *conn, options);
  guard.closed = true;
  close_quic_connection(**conn);
  boost::system::error_code ignored;
  listener.close(ignored);
  co_return std::unexpected(std::move(ended));
}

}  // namespace quorvantis::dataplane
