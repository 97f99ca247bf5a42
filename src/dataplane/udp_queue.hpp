#pragma once

// What may wait for a transport on the way from a local UDP socket into a
// stream or a connection. A router drops what it cannot send: for DNS,
// games, voice or QUIC inside the tunnel a late datagram is worse than a
// lost one, so the wait is bounded in bytes and in time, and what does not
// fit is dropped (the newest) and counted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "metrics/registry.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Bounds of one queue; the first one reached drops.
struct UDPQueueLimits {
  // Bytes of datagrams waiting (payload bytes).
  std::size_t max_bytes{256 * 1024};
  // Longest wait: a datagram that has waited longer is dropped instead of
  // sent, and while the oldest one has, new ones are refused.
  std::chrono::steady_clock::duration max_delay{std::chrono::milliseconds(50)};
  // Drops are logged at debug level at most this often.
  std::chrono::steady_clock::duration log_interval{std::chrono::seconds(1)};
};

// The queue itself, without I/O; time comes from the caller.
class DatagramQueue {
 public:
  using clock = std::chrono::steady_clock;
  using Endpoint = boost::asio::ip::udp::endpoint;

  struct Datagram {
    std::vector<std::uint8_t> data;
    Endpoint from;
    clock::time_point arrived;
  };

  explicit DatagramQueue(UDPQueueLimits limits = {}) : limits_(limits) {}

  // Queues a copy of `data`, or drops it (false, counted) when it would
  // take the queue above max_bytes or the oldest datagram has waited
  // longer than max_delay.
  bool offer(std::span<const std::uint8_t> data, const Endpoint& from, clock::time_point now);

  // The oldest datagram that has not waited longer than max_delay; older
  // ones are dropped (counted) on the way. Null when none is left. It stays
  // queued, and valid while others are offered, until pop().
  Datagram* front(clock::time_point now);
  void pop();

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Dropped because the queue was full / because they waited too long.
  std::uint64_t dropped_full() const { return dropped_full_; }
  std::uint64_t dropped_stale() const { return dropped_stale_; }
  const UDPQueueLimits& limits() const { return limits_; }

 private:
  void drop_front();

  UDPQueueLimits limits_;
  std::deque<Datagram> queue_;
  std::size_t bytes_{0};
  // Buffers of sent datagrams, for the next ones: small datagrams, the
  // common case, then cost no allocation. Few and small, so an idle queue
  // holds little.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::uint64_t dropped_full_{0};
  std::uint64_t dropped_stale_{0};
};

// Where a queued datagram goes; may wait (a stream write).
using QueuedSink = std::function<boost::asio::awaitable<support::Status>(
    std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& from)>;

struct UDPPumpOptions {
  UDPQueueLimits limits;
  // Empty datagrams are not queued (they cannot be framed on a stream).
  bool skip_empty{true};
  // Called for every datagram received, queued or not (the reply address).
  std::function<void(const boost::asio::ip::udp::endpoint& from)> on_receive;
  // The error a failed receive ends with; by default udp_error's "read udp
  // <address>: ..." with the socket's peer, or its own address when it has
  // no peer.
  std::function<support::Error(const boost::system::error_code& ec)> receive_error;
  // Names the queue in the drop log line ("udp reverse", "udp flow 10.0.0.5:53").
  std::string name{"udp"};
  // The sink never waits (it sends without blocking and drops what does
  // not fit, as QUIC does): nothing can queue in front of it, so each
  // datagram goes to it straight from the receive, and the socket buffer
  // is the only wait.
  bool sink_never_waits{false};
  // The tunnel's UDP counters, when measured: each datagram the sink took
  // counts as "out", each one the queue dropped by its reason.
  metrics::UDPCounters* counters{nullptr};
};

// Receives from `socket` into a queue and hands the queue's datagrams to
// `sink` one at a time, the two running side by side: a sink that waits
// makes datagrams queue up to the limits, not in the socket buffer.
// Receiving drains what the socket holds before the sink is served again.
// Returns the first receive or sink error; cancellation ends both.
boost::asio::awaitable<support::Status> pump_udp(boost::asio::ip::udp::socket& socket,
                                                 QueuedSink sink, UDPPumpOptions options);

}  // namespace quorvantis::dataplane
