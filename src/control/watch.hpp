#pragma once

// Following a tunnel's lifecycle: the HTTP status poller (standalone, and as
// the safety net beside the control WebSocket) and the control WebSocket
// watch itself.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "net/http_client.hpp"
#include "net/websocket_dial.hpp"
#include "net/websocket_ping.hpp"
#include "protocol/v1/types.hpp"

namespace quorvantis::control {

// Holds at most one pending poll interval; offers never wait.
using IntervalQueue = boost::asio::experimental::channel<void(boost::system::error_code, Duration)>;
// Holds at most one "subscribed" notice; offers never wait.
using AckSignal = boost::asio::experimental::channel<void(boost::system::error_code)>;

struct PollResult {
  bool terminal{false};
  std::string status;
  int code{0};  // 0 when no answer arrived
};

// The client to poll with: a copy with a 2-second limit when the given one has
// none (or there is none); the given one otherwise.
net::HttpClient ensurePollClient(const std::optional<net::HttpClient>& client,
                                 const Settings& settings = {});
// "bearer", "session-cookie" or "unauthenticated".
std::string detectAuthMode(const net::HttpClient& client, std::string_view bearer_token);
std::string tunnelStatusFromPayload(const v1::TunnelListResponse& payload);

// One GET {serverURL}/api/tunnels?id=<id>.
boost::asio::awaitable<PollResult> checkTunnelTerminalWithStatusImpl(net::HttpClient client,
                                                                     std::string serverURL,
                                                                     std::string tunnelID,
                                                                     std::string bearer_token,
                                                                     Settings settings = {});

void notifyAckReceived(AckSignal& ack);
void updateFallbackInterval(IntervalQueue& queue, Duration interval);

// The record on which the poll loops and the watch run; all user-facing
// lines go through its Output.
class Watcher {
 public:
  explicit Watcher(Output& out, Settings settings = {}) : out_(&out), settings_(settings) {}

  // Polls every `interval` until the tunnel has ended, then prints the
  // removal line, calls `on_removed` once and returns.
  boost::asio::awaitable<void> RunFallbackLifecyclePoller(
      std::optional<net::HttpClient> client, std::string serverURL, std::string tunnelID,
      std::string bearer_token, std::function<void()> on_removed, Duration interval);

  // The safety net beside the control WebSocket, started as a task of its
  // own: polls at `initial` until an interval arrives on `queue`; ends when
  // `stop` closes, or closes it when the tunnel has ended.
  void startFallbackTunnelWatcherWithAuth(boost::asio::any_io_executor executor,
                                          std::optional<net::HttpClient> client,
                                          std::string serverURL, std::string tunnelID,
                                          std::string bearer_token, Duration initial,
                                          std::shared_ptr<IntervalQueue> queue,
                                          net::StopSignalPtr stop);

  // Follows the tunnel over the control WebSocket until the watch ends.
  boost::asio::awaitable<void> ConnectWebSocketWithAuth(std::optional<net::HttpClient> client,
                                                        std::string serverURL, std::string tunnelID,
                                                        std::string bearer_token,
                                                        config::RuntimeSettings settings);

  void printTunnelStatusChange(std::string_view status);

  // State the reader keeps between messages.
  struct ReaderState {
    std::string last_status{"active"};
  };
  // Handles one control message; true when the reader must stop.
  bool handleControlMessage(const v1::Envelope& envelope, AckSignal& ack, IntervalQueue& queue,
                            net::StopSignal& stop, Duration watch_interval, ReaderState& state);

  // A task of `owner`: warns when no ACK arrives within the ACK timeout.
  void warnOnMissingAck(std::shared_ptr<AckSignal> ack, net::StopSignal& owner);

  const Settings& settings() const { return settings_; }

 private:
  struct LoopState {
    std::string last_status{"active"};
    int failures{0};
  };
  // One poll and its reporting; true when the tunnel has ended.
  boost::asio::awaitable<bool> poll_once(const net::HttpClient& client,
                                         const std::string& serverURL, const std::string& tunnelID,
                                         const std::string& bearer_token, LoopState& state);
  boost::asio::awaitable<void> fallback_loop(net::HttpClient client, std::string serverURL,
                                             std::string tunnelID, std::string bearer_token,
                                             Duration initial, std::shared_ptr<IntervalQueue> queue,
                                             net::StopSignalPtr stop);
  boost::asio::awaitable<void> reader_loop(net::WebSocketConnPtr conn,
                                           std::shared_ptr<AckSignal> ack,
                                           std::shared_ptr<IntervalQueue> queue,
                                           net::StopSignalPtr stop, Duration watch_interval);

  Output* out_;
  Settings settings_;
};

// The reason of a close notice, or "unknown".
std::string extractTunnelCloseReason(const v1::Envelope& envelope);
// The closing log line for the error that ended the reading.
void logWebSocketReadError(const support::Error& error,
                           const std::optional<net::WsCloseStatus>& close);

// Module-level entries on a Watcher that prints to standard output.
boost::asio::awaitable<void> RunFallbackLifecyclePoller(std::optional<net::HttpClient> client,
                                                        std::string serverURL, std::string tunnelID,
                                                        std::string bearer_token,
                                                        std::function<void()> on_removed,
                                                        Duration interval, Settings settings = {});
boost::asio::awaitable<void> ConnectWebSocketWithAuth(std::optional<net::HttpClient> client,
                                                      std::string serverURL, std::string tunnelID,
                                                      std::string bearer_token,
                                                      config::RuntimeSettings runtime,
                                                      Settings settings = {});

}  // namespace quorvantis::control
