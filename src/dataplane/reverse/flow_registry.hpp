#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvantis::dataplane {

// How long a sender is remembered and how many are, at most.
struct FlowLimits {
  // A sender not heard from for this long is forgotten; an answer for it
  // after that is dropped, as for a sender never heard.
  std::chrono::steady_clock::duration idle{std::chrono::minutes(2)};
  // Beyond this many, the longest idle ones are forgotten first.
  std::size_t max_entries{65536};
};

// Values by flow id that are forgotten once idle, so that a run that hears
// from ever new senders (a million over a day) keeps a bounded table. Time
// comes from the caller; no I/O.
template <class Value>
class IdleTable {
 public:
  using clock = std::chrono::steady_clock;

  explicit IdleTable(FlowLimits limits = {}) : limits_(limits) {}

  // The value under `key`, default-made when new, marked as used at `now`.
  Value& touch(const std::string& key, clock::time_point now) {
    if (now >= next_sweep_) {
      sweep(now - limits_.idle);
      next_sweep_ = now + limits_.idle / 4;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= limits_.max_entries) make_room(now);
      it = entries_.emplace(key, Entry{}).first;
    }
    it->second.used = now;
    return it->second.value;
  }

  // The value under `key`, or null; does not mark it as used.
  const Value* find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Value value{};
    clock::time_point used{};
  };

  void sweep(clock::time_point unused_since) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.used < unused_since; });
  }

  // Full: forget the idle ones; while that frees too little, those idle
  // for half as long, and so on, so a tenth at least goes at once.
  void make_room(clock::time_point now) {
    const std::size_t target = limits_.max_entries - limits_.max_entries / 10 - 1;
    for (auto idle = limits_.idle; entries_.size() > target; idle /= 2) {
      sweep(now - idle);
      if (idle == clock::duration::zero()) break;
    }
    if (entries_.size() > target) entries_.clear();  // all used at this very instant
  }

  FlowLimits limits_;
  std::unordered_map<std::string, Entry> entries_;
  clock::time_point next_sweep_{};
};

// Flow id → the local sender it names. One per run, filled by the
// local-to-relay direction and read by the relay-to-local one. Both run on
// the one io thread, so no lock is needed; idle senders are forgotten.
class flowRegistry {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using clock = std::chrono::steady_clock;

  explicit flowRegistry(FlowLimits limits = {}) : flows_(limits) {}

  void set(const std::string& flow_id, const Endpoint& sender, clock::time_point now) {
    flows_.touch(flow_id, now) = sender;
  }
  std::optional<Endpoint> get(const std::string& flow_id) const {
    const Endpoint* found = flows_.find(flow_id);
    if (found == nullptr) return std::nullopt;
    return *found;
  }
  std::size_t size() const { return flows_.size(); }

 private:
  IdleTable<Endpoint> flows_;
};

}  // namespace quorvantis::dataplane
