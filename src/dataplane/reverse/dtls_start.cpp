#include "dataplane/reverse/dtls_start.hpp"

#include "dataplane/preface.hpp"
#include "dataplane/reverse/dtls_conn.hpp"
#include "dataplane/reverse/dtls_packets.hpp"
#include "dataplane/reverse/local_relay.hpp"
#include "dataplane/reverse/transport_start.hpp"
#include "metrics/registry.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

// Named locals around every co_await here: g++ 12 destroys class
// temporaries inside one.

namespace {

class DTLSTransport final : public DatagramTransport {
 public:
  explicit DTLSTransport(std::shared_ptr<DTLSConnection> conn) : conn_(std::move(conn)) {}

  // The hello goes first, in one record; its write performs the handshake.
  asio::awaitable<support::Status> relay(asio::ip::udp::socket& listener,
                                         const ReverseTarget& target) override {
    auto hello = encodePreface(
        {{"auth", target.dpAuthToken}, {"dst", target.dst}, {"tunnel_id", target.tunnelID}});
    if (!hello)
      co_return std::unexpected(support::wrap("marshal preface", std::move(hello.error())));
    const asio::const_buffer piece = asio::buffer(*hello);
    const std::span<const asio::const_buffer> record(&piece, 1);
    auto wrote = co_await conn_->write(record);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    metrics::UDPCounters* counters = &metrics::Global().tunnel(target.tunnelID).udp;
    DTLSPacketReader in(*conn_, counters);
    PacketSink sink = [this](std::span<const std::uint8_t> datagram) {
      return write_dtls_packet(*conn_, datagram);
    };
    PacketSource source = [&in](std::vector<std::uint8_t>& payload) { return in.next(payload); };
    co_return co_await relay_local_udp(listener, std::move(sink), std::move(source), counters);
  }

  void close() override { conn_->close_now(); }

 private:
  std::shared_ptr<DTLSConnection> conn_;
};

asio::awaitable<support::Result<std::unique_ptr<DatagramTransport>>> dial_transport(
    asio::any_io_executor executor, RelayAddress relay) {
  DTLSSettings settings;
  auto conn = co_await DialDTLS(std::move(executor), std::move(relay), settings);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return std::make_unique<DTLSTransport>(std::move(*conn));
}

}  // namespace

asio::awaitable<support::Status> StartDTLSDataPlaneUDP(std::string serverURL, std::string dtls_port,
                                                       std::string tunnelID,
                                                       std::string dpAuthToken, std::string dst,
                                                       std::string listen_addr) {
  ReverseTarget target{std::move(serverURL),   std::move(dtls_port), std::move(tunnelID),
                       std::move(dpAuthToken), std::move(dst),       std::move(listen_addr)};
  TransportDialer dial = &dial_transport;
  co_return co_await start_datagram_transport(std::move(target), std::move(dial));
}

}  // namespace quorvantis::dataplane
