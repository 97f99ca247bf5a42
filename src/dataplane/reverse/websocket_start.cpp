#include "dataplane/reverse/websocket_start.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "dataplane/mux_stream_io.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/reverse/local_relay.hpp"
#include "dataplane/udp_packet.hpp"
#include "dataplane/ws_session.hpp"
#include "metrics/registry.hpp"
#include "security/psk.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Status;

asio::awaitable<Status> sendUDPPreface(streammux::ByteStream& writer, const std::string& dst,
                                       const std::string& tunnelID) {
  auto line = encodePreface({{"proto", "udp"}, {"dst", dst}, {"tunnel_id", tunnelID}});
  if (!line) co_return std::unexpected(support::wrap("marshal preface", std::move(line.error())));
  const asio::const_buffer piece = asio::buffer(*line);
  auto wrote = co_await writer.write(std::span(&piece, 1));
  if (!wrote) co_return std::unexpected(support::wrap("write preface", std::move(wrote.error())));
  co_return Status{};
}

namespace {

// Relays between the local socket and the opened stream; the caller closes
// the socket, the stream and the session afterwards, in that order.
asio::awaitable<Status> relay_over_stream(streammux::Stream& stream, const std::string& tunnelID,
                                          const std::string& dst, const std::string& listen_addr,
                                          bool encrypt, const std::string& psk) {
  metrics::UDPCounters* counters = &metrics::Global().tunnel(tunnelID).udp;
  auto bare = std::make_shared<MuxStreamIO>(co_await asio::this_coro::executor, stream);
  if (auto sent = co_await sendUDPPreface(*bare, dst, tunnelID); !sent) co_return sent;
  // The preface stays in the clear; encryption starts with the first packet.
  std::shared_ptr<streammux::ByteStream> wrapped =
      security::WrapClientStream(bare, tunnelID, encrypt, psk);
  streammux::ByteStream& io = *wrapped;
  auto socket = co_await listen_udp_local(listen_addr);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto result = co_await relay_local_udp(
      *socket,
      [&io](std::span<const std::uint8_t> datagram) { return writeUDPPacket(io, datagram); },
      [&io](std::vector<std::uint8_t>& payload) { return readUDPPacket(io, payload); }, counters);
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return result;
}

}  // namespace

asio::awaitable<Status> RunDataPlaneUDP(std::string serverURL, std::string tunnelID,
                                        std::string dst, std::string listen_addr,
                                        config::RuntimeSettings settings, bool encrypt,
                                        std::string psk, std::string dpAuthToken,
                                        DataPlaneTimings timings) {
  auto dp = co_await CreateDataPlaneSession(serverURL, tunnelID, dpAuthToken, settings, timings);
  if (!dp) co_return std::unexpected(std::move(dp.error()));
  Status result;
  auto stream = co_await dp->session()->open();
  if (!stream) {
    result = std::unexpected(support::wrap("open stream", std::move(stream.error())));
  } else {
    result = co_await relay_over_stream(**stream, tunnelID, dst, listen_addr, encrypt, psk);
    auto closed = co_await (*stream)->close();
    (void)closed;  // the stream may already have ended
  }
  co_await dp->cleanup();
  co_return result;
}

asio::awaitable<Status> StartDataPlaneUDP(std::string serverURL, std::string tunnelID,
                                          std::string dst, std::string listen_addr,
                                          config::RuntimeSettings settings, bool encrypt,
                                          std::string psk, std::string dpAuthToken) {
  co_return co_await RunDataPlaneUDP(std::move(serverURL), std::move(tunnelID), std::move(dst),
                                     std::move(listen_addr), settings, encrypt, std::move(psk),
                                     std::move(dpAuthToken), DataPlaneTimings{});
}

}  // namespace quorvantis::dataplane
