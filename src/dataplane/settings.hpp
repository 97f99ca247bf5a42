#pragma once

#include <chrono>
#include <cstddef>

namespace quorvantis::dataplane {

using Duration = std::chrono::nanoseconds;

// Fixed timings and limits of the data plane. The defaults are the values the
// product uses; tests shorten them.
struct DataPlaneTimings {
  // Limit for one WebSocket dial, upgrade included.
  Duration dial_timeout{std::chrono::seconds(45)};
  // Read deadline of a data-plane connection, renewed by each pong.
  Duration read_deadline{std::chrono::seconds(90)};
  // Reconnection back-off of the Manager: first wait, doubling up to the largest.
  Duration backoff_initial{std::chrono::seconds(1)};
  Duration backoff_max{std::chrono::seconds(30)};
  // Step at which a back-off wait looks whether the manager was closed.
  Duration backoff_poll{std::chrono::milliseconds(50)};
  // Pause of the accept loop after a failed accept.
  Duration accept_retry{std::chrono::milliseconds(200)};
  // Limit for connecting to a stream's destination.
  Duration connect_timeout{std::chrono::seconds(10)};
  // How long closing a connection waits for the relay's closing handshake.
  Duration close_timeout{std::chrono::seconds(1)};
  // How long a cancelled accept loop waits for its streams to end.
  Duration stop_grace{std::chrono::seconds(2)};
  // Longest stream preface line, line feed included.
  std::size_t preface_limit{64 * 1024};
};

// Largest incoming WebSocket message on the data plane.
inline constexpr std::size_t kMaxMessageSize = 1048576;

}  // namespace quorvantis::dataplane
