#include "dataplane/reverse/quic_start.hpp"

#include "dataplane/reverse/quic_conn.hpp"
#include "dataplane/reverse/quic_relay_loops.hpp"
#include "dataplane/reverse/transport_start.hpp"
#include "metrics/registry.hpp"
#include "support/logger.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

// Named locals around every co_await here: g++ 12 destroys class
// temporaries inside one.

namespace {

class QUICTransport final : public DatagramTransport {
 public:
  explicit QUICTransport(std::shared_ptr<QUICConnection> conn) : conn_(std::move(conn)) {}

  asio::awaitable<support::Status> relay(asio::ip::udp::socket& listener,
                                         const ReverseTarget& target) override {
    QUICRunOptions options;
    options.counters = &metrics::Global().tunnel(target.tunnelID).udp;
    options.header = {target.dpAuthToken, target.dst, target.tunnelID};
    support::Error ended = co_await run_quic_datagrams(listener, conn_, std::move(options));
    co_return std::unexpected(std::move(ended));
  }

  // Application code 0; a failure to send the close is logged.
  void close() override {
    if (auto closed = conn_->Close(); !closed) {
      support::logf("Error closing QUIC connection: {}", closed.error().message());
    }
  }

 private:
  std::shared_ptr<QUICConnection> conn_;
};

asio::awaitable<support::Result<std::unique_ptr<DatagramTransport>>> dial_transport(
    asio::any_io_executor executor, RelayAddress relay) {
  QUICSettings settings;
  auto conn = co_await DialQUIC(std::move(executor), std::move(relay), settings);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return std::make_unique<QUICTransport>(std::move(*conn));
}

}  // namespace

asio::awaitable<support::Status> StartQUICDataPlaneUDP(std::string serverURL, std::string quic_port,
                                                       std::string tunnelID,
                                                       std::string dpAuthToken, std::string dst,
                                                       std::string listen_addr) {
  ReverseTarget target{std::move(serverURL),   std::move(quic_port), std::move(tunnelID),
                       std::move(dpAuthToken), std::move(dst),       std::move(listen_addr)};
  TransportDialer dial = &dial_transport;
  co_return co_await start_datagram_transport(std::move(target), std::move(dial));
}

}  // namespace quorvantis::dataplane
