#include "dataplane/reverse/strategy.hpp"

#include <fmt/format.h>

#include "dataplane/reverse/dtls_start.hpp"
#include "dataplane/reverse/quic_start.hpp"
#include "dataplane/reverse/websocket_start.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Status;

asio::awaitable<Status> Strategy::Run() const {
  if (!runner) co_return Status{};
  co_return co_await runner();
}

Strategy simpleStrategy(std::string description, std::string running_message, std::string err_label,
                        StrategyRunner runner) {
  return Strategy{std::move(description), std::move(running_message), std::move(err_label),
                  std::move(runner)};
}

Strategy NewStrategy(const std::string& data_plane, const std::string& serverURL,
                     const std::string& tunnelID, const std::string& dpAuthToken,
                     const std::string& dst, const std::string& listen_addr,
                     const config::RuntimeSettings& settings,
                     const config::EncryptionSettings& encryption,
                     const UDPTransports& transports) {
  if (data_plane == "dtls") {
    auto start = transports.dtls ? transports.dtls : &StartDTLSDataPlaneUDP;
    return simpleStrategy(
        fmt::format("\n📡 UDP over DTLS: listening on {} and forwarding to {} via DTLS ...\n",
                    listen_addr, dst),
        "🔌 UDP DTLS tunnel running. Press Ctrl+C to stop.", "udp dtls mode error",
        [=, port = settings.DTLSPortString()] {
          return start(serverURL, port, tunnelID, dpAuthToken, dst, listen_addr);
        });
  }
  if (data_plane == "quic") {
    auto start = transports.quic ? transports.quic : &StartQUICDataPlaneUDP;
    return simpleStrategy(
        fmt::format(
            "\n📡 UDP over QUIC: listening on {} and forwarding to {} via QUIC datagrams ...\n",
            listen_addr, dst),
        "🔌 UDP QUIC tunnel running. Press Ctrl+C to stop.", "udp quic mode error",
        [=, port = settings.QUICPortString()] {
          return start(serverURL, port, tunnelID, dpAuthToken, dst, listen_addr);
        });
  }
  auto start = transports.websocket ? transports.websocket : &StartDataPlaneUDP;
  return simpleStrategy(
      fmt::format("\n📡 UDP mode: listening on {} and forwarding to {} over WS→smux (preface "
                  "proto=udp) ...\n",
                  listen_addr, dst),
      "🔌 UDP tunnel running. Press Ctrl+C to stop.", "udp mode error", [=] {
        return start(serverURL, tunnelID, dst, listen_addr, settings, encryption.Enabled,
                     encryption.PSK, dpAuthToken);
      });
}

}  // namespace quorvantis::dataplane
