#pragma once

// The client's own measurements, kept as plain counters on the io thread
// (every tunnel of a process shares it) and read by the metrics endpoint.
// Each tunnel's entry lives as long as the process, so the data plane may
// keep a pointer to it; nothing here does I/O or takes a lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvantis::metrics {

using Clock = std::chrono::steady_clock;

// Fixed upper bounds in seconds; the count of each bucket is of its own
// range only (exposition sums them).
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,    2.5,   5,    10,  30};
  void observe(double seconds);
  void add(const Histogram& other);
  const std::array<std::uint64_t, kBounds.size() + 1>& buckets() const { return buckets_; }
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::array<std::uint64_t, kBounds.size() + 1> buckets_{};
  std::uint64_t count_{0};
  double sum_{0};
};

// A counter per bounded label value; values are words chosen by the code.
using LabeledCounter = std::map<std::string, std::uint64_t, std::less<>>;

void Increment(LabeledCounter& counter, std::string_view label, std::uint64_t by = 1);

// Stream bytes: "in" from the relay to the local target, "out" back.
struct StreamBytes {
  std::uint64_t in{0};
  std::uint64_t out{0};
};

// UDP datagrams: "in" from the relay to the local side, "out" back; and the
// ones dropped on the way, by reason (queue_full, queue_late, no_peer,
// too_large, held_back, unknown_flow, malformed, bad_record, write_failed).
struct UDPCounters {
  std::uint64_t in{0};
  std::uint64_t out{0};
  LabeledCounter drops;
};

// An HTTP exchange seen by the inspector, with its answer's status.
struct HTTPCounters {
  LabeledCounter requests;  // code class: 1xx ... 5xx
  Histogram duration;
};

struct TunnelMetrics {
  std::string id;
  // The run's name among several of one process (start), else empty.
  std::string name;
  std::string protocol;
  std::string public_url;
  // A run of the process serves the tunnel now; the others are not shown.
  bool current{false};
  // The tunnel exists on the relay as far as the last poll knows.
  bool found{false};
  // Set while a data-plane session is live, with the last time it was heard
  // from (set up, pong or frame).
  bool session_live{false};
  Clock::time_point last_heard{};
  // PingInterval + PingTimeout: how long a live session may stay silent.
  Clock::duration silence_limit{std::chrono::seconds(40)};

  LabeledCounter dials;       // result
  LabeledCounter reconnects;  // reason
  Histogram recovery;
  Histogram rtt;  // a data-plane ping to its pong
  std::uint64_t streams_active{0};
  std::uint64_t streams_total{0};
  StreamBytes bytes;
  LabeledCounter local_connect_failures;  // reason
  Histogram local_connect;
  UDPCounters udp;
  HTTPCounters http;

  // Why the tunnel is not up, or nothing when it is.
  std::optional<std::string_view> not_up(Clock::time_point now) const;
};

class Registry {
 public:
  // The tunnel's entry, made on first use.
  TunnelMetrics& tunnel(std::string_view id);
  const std::map<std::string, TunnelMetrics, std::less<>>& tunnels() const { return tunnels_; }
  // Answers of the local server, by route pattern and status code.
  void count_api(std::string_view endpoint, unsigned code);
  const std::map<std::pair<std::string, unsigned>, std::uint64_t>& api() const { return api_; }

 private:
  std::map<std::string, TunnelMetrics, std::less<>> tunnels_;
  std::map<std::pair<std::string, unsigned>, std::uint64_t> api_;
};

// Whether every current tunnel is up: the reason of the first that is not
// (or that there is none yet), and each tunnel's own state.
struct Readiness {
  struct Tunnel {
    std::string id;
    std::optional<std::string_view> not_up;
  };
  bool ready{false};
  std::string_view reason;
  std::vector<Tunnel> tunnels;
};
Readiness CheckReady(const Registry& registry, Clock::time_point now);

// The registry of the calling thread: the io thread's is the process's.
Registry& Global();

// Why connecting to a local target failed, in one bounded word:
// refused, timeout or error.
std::string_view ConnectFailureReason(const support::Error& error);

}  // namespace quorvantis::metrics
