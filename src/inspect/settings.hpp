#pragma once

// Switching the local inspector on: QUORVANTIS_INSPECT names the address of
// its page and API, QUORVANTIS_INSPECT_MAX_BYTES the size of its store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::inspect {

// What one connection's capture keeps.
struct CaptureLimits {
  // Body bytes kept per message (the full length is still counted).
  std::size_t body_cap{1024 * 1024};
  // Longest request or response head (start line and headers).
  std::size_t head_cap{64 * 1024};
  // Payload bytes kept per WebSocket frame, and frames kept per connection.
  std::size_t frame_payload_cap{4 * 1024};
  std::size_t frames_per_connection{1000};
};

// Every limit of the inspector. The defaults are the product's values.
struct Settings {
  // Listening address: a numeric host (IPv4 or IPv6 without brackets) and a
  // port; port 0 asks the system for a free one.
  std::string host{"127.0.0.1"};
  std::uint16_t port{4040};
  // Whole store: captured heads, bodies and frames; oldest exchanges go first.
  std::size_t max_bytes{32 * 1024 * 1024};
  CaptureLimits capture;
  // Replay: connecting to the local target, then the whole answer.
  std::chrono::milliseconds replay_connect{std::chrono::seconds(10)};
  std::chrono::milliseconds replay_answer{std::chrono::seconds(30)};
  // Largest request body the API accepts (replay with edits).
  std::size_t api_body_limit{2 * 1024 * 1024};
  // Exchanges queued for one server-sent-events reader before it is dropped
  // (it reconnects and reloads the list): a reader that cannot keep up, or
  // more exchanges in one interval than a page can show.
  std::size_t events_queue_limit{1024};
  // Least time between two writes of events to a reader: what changes
  // meanwhile goes out in one batch, each exchange once in its latest state.
  std::chrono::milliseconds events_interval{100};

  // Whether the host is a loopback address (127.0.0.0/8 or ::1).
  bool loopback() const;
  // "127.0.0.1:4040", "[::1]:4040".
  std::string address() const;
};

// Reads the two variables' values (absent: nullopt). Returns none when the
// inspector is off (unset, empty or "off"). A port alone means loopback; a
// value that is neither an address nor a port, or a size that is not a
// positive number of bytes, is an error naming the variable.
support::Result<std::optional<Settings>> ParseSettings(std::optional<std::string_view> inspect,
                                                       std::optional<std::string_view> max_bytes);

// ParseSettings over the process environment.
support::Result<std::optional<Settings>> SettingsFromEnvironment();

}  // namespace quorvantis::inspect
