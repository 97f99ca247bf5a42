#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "support/platform_clock.hpp"

namespace quorvantis::dataplane {

using Duration = std::chrono::nanoseconds;

// Fixed timings and limits of the data plane. The defaults are the values the
// product uses; tests shorten them.
struct DataPlaneTimings {
  // Limit for one WebSocket dial, upgrade included.
  Duration dial_timeout{std::chrono::seconds(45)};
  // The Manager's dials: limit for the TCP connect within the dial. A dial
  // that never reached the relay (no answer to the connect, host or network
  // unreachable) is retried after a short wait, starting at the first value
  // and doubling up to the second, instead of the back-off: nothing at the
  // relay's end saw it, and after a silent cut the next connect is what
  // serves again. A relay that answers and refuses keeps the back-off.
  Duration connect_attempt_timeout{std::chrono::seconds(3)};
  Duration unreachable_retry_initial{std::chrono::milliseconds(250)};
  Duration unreachable_retry_max{std::chrono::seconds(1)};
  // Read deadline of a data-plane connection, renewed by each pong.
  Duration read_deadline{std::chrono::seconds(90)};
  // The Manager's back-off (first wait and largest from RuntimeSettings):
  // each wait is shortened by up to this share, at random, so that the
  // clients of a restarted relay do not all dial in the same instant.
  double backoff_jitter{0.2};
  // Uniform in [0, 1); empty: the system's random source.
  std::function<double()> jitter_random;
  // A session lost after living this long starts the schedule afresh: the
  // next dial is immediate. One lost sooner waits the next back-off first,
  // so a relay that accepts and drops at once is not dialled in a loop.
  Duration backoff_reset_after{std::chrono::seconds(5)};
  // Wake-up detector: its tick, and how much longer than the tick may go
  // by unseen before it counts as a sleep or a stopped process.
  Duration wake_tick{std::chrono::seconds(1)};
  Duration wake_slack{std::chrono::seconds(2)};
  // Empty: the system's clocks.
  std::function<support::platform::WakeClocks()> wake_clocks;
  // How long a probe of the live session waits for its pong.
  Duration probe_timeout{std::chrono::seconds(2)};
  // A regular ping's pong (or any frame) is due within the ping's write
  // limit (PingTimeout); one overdue, while the session is reading, counts as
  // an unanswered probe.
  bool check_regular_pongs{true};
  // A wake-up or a network change during a dial that has run this long ends
  // it, and the next dial follows at once: it may hang on the path that went
  // away. A younger dial is left alone, so a stream of route or address
  // events cannot keep every dial from finishing.
  Duration dial_restart_after{std::chrono::seconds(1)};
  // Probe on address and route changes.
  bool watch_network{true};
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
  // Pause of an accept loop after a stream found no file descriptor left;
  // doubled while shortages go on, up to the largest.
  Duration fd_pause_initial{std::chrono::milliseconds(50)};
  Duration fd_pause_max{std::chrono::seconds(1)};
};

// Largest incoming WebSocket message on the data plane.
inline constexpr std::size_t kMaxMessageSize = 1048576;

}  // namespace quorvantis::dataplane
