#pragma once

// The reverse-mode transports of a UDP tunnel, each bundled with the texts
// the user sees around it, chosen by the data-plane option.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

using StrategyRunner = std::function<boost::asio::awaitable<support::Status>()>;

// One reverse-mode transport, ready to run.
struct Strategy {
  // Printed once before the transport starts; carries its own line breaks.
  std::string Description;
  // The line printed when the transport starts.
  std::string RunningMessage;
  // Prefix of the error returned when the transport fails.
  std::string ErrLabel;
  // Starts the transport; returns only when it ends.
  StrategyRunner runner;

  // The runner's result; no runner means no error.
  boost::asio::awaitable<support::Status> Run() const;
};

Strategy simpleStrategy(std::string description, std::string running_message, std::string err_label,
                        StrategyRunner runner);

// The transports a strategy runs; the defaults are the real ones (tests put
// stand-ins here).
struct UDPTransports {
  std::function<boost::asio::awaitable<support::Status>(
      std::string serverURL, std::string tunnelID, std::string dst, std::string listen_addr,
      config::RuntimeSettings settings, bool encrypt, std::string psk, std::string dpAuthToken)>
      websocket;
  std::function<boost::asio::awaitable<support::Status>(
      std::string serverURL, std::string port, std::string tunnelID, std::string dpAuthToken,
      std::string dst, std::string listen_addr)>
      quic;
  std::function<boost::asio::awaitable<support::Status>(
      std::string serverURL, std::string port, std::string tunnelID, std::string dpAuthToken,
      std::string dst, std::string listen_addr)>
      dtls;
};

// The strategy for `data_plane` (already lower-cased, not trimmed): "dtls",
// "quic", or the WebSocket data plane for any other value. Only builds;
// nothing is opened or started.
Strategy NewStrategy(const std::string& data_plane, const std::string& serverURL,
                     const std::string& tunnelID, const std::string& dpAuthToken,
                     const std::string& dst, const std::string& listen_addr,
                     const config::RuntimeSettings& settings,
                     const config::EncryptionSettings& encryption,
                     const UDPTransports& transports = {});

}  // namespace quorvantis::dataplane
