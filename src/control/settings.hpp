#pragma once

#include <chrono>

namespace quorvantis::control {

using Duration = std::chrono::nanoseconds;

// Every fixed time limit of the control module; tests shorten them.
struct Settings {
  Duration create_deadline{std::chrono::seconds(15)};
  Duration create_client_timeout{std::chrono::seconds(10)};  // when no client is given
  Duration delete_deadline{std::chrono::seconds(5)};
  Duration delete_client_timeout{std::chrono::seconds(5)};   // when no client is given
  Duration poll_client_timeout{std::chrono::seconds(2)};     // ensurePollClient
  Duration poll_deadline_fallback{std::chrono::seconds(5)};  // client without a time-out
  Duration ack_timeout{std::chrono::seconds(5)};             // warnOnMissingAck
  Duration watcher_initial_interval{std::chrono::seconds(1)};
  Duration ws_handshake_timeout{std::chrono::seconds(45)};
};

}  // namespace quorvantis::control
