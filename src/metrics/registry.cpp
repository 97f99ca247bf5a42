/*
 * Keeps the counters and histograms of tunnels and of the local server's answers, and derives
 * readiness from them. Measuring code gets its entry from Registry::tunnel and updates it in
 * place. CheckReady walks the same entries and asks each current one, through not_up, why it is
 * not up.
 */
#include "metrics/registry.hpp"

#include <algorithm>

#include "support/condition.hpp"

namespace quorvantis::metrics {

void Histogram::observe(double seconds) {
  // Finds the first bound not below the value: 0.05 goes to index 3, the bucket it closes, and 31
  // to index 12, past the last bound.
  const auto* bound = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
  ++buckets_[static_cast<std::size_t>(bound - kBounds.begin())];
  ++count_;
  sum_ += seconds;
}

void Histogram::add(const Histogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
}

void Increment(LabeledCounter& counter, std::string_view label, std::uint64_t by) {
  auto at = counter.find(label);
  if (at == counter.end()) at = counter.emplace(std::string(label), 0).first;
  at->second += by;
}

std::optional<std::string_view> TunnelMetrics::not_up(Clock::time_point now) const {
  if (!found) return "tunnel not found on the relay";
  if (!session_live) return "no live data-plane session";
  // Silence of exactly silence_limit still counts as up.
  if (now - last_heard > silence_limit) return "data-plane session silent";
  return std::nullopt;
}

TunnelMetrics& Registry::tunnel(std::string_view id) {
  auto at = tunnels_.find(id);
  if (at == tunnels_.end()) {
    // Inserting into a std::map moves no other entry, so references handed out earlier stay valid.
    at = tunnels_.emplace(std::string(id), TunnelMetrics{}).first;
    at->second.id = std::string(id);
  }
  return at->second;
}

void Registry::count_api(std::string_view endpoint, unsigned code) {
  ++api_[{std::string(endpoint), code}];
}

Readiness CheckReady(const Registry& registry, Clock::time_point now) {
  Readiness readiness;
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    readiness.tunnels.push_back({id, t.not_up(now)});
    if (readiness.tunnels.back().not_up && readiness.reason.empty()) {
      // Set once only, so the reason is that of the first failing tunnel in id order.
      readiness.reason = *readiness.tunnels.back().not_up;
    }
  }
  if (readiness.tunnels.empty()) readiness.reason = "no tunnel yet";
  readiness.ready = readiness.reason.empty();
  return readiness;
}

Registry& Global() {
  thread_local Registry registry;
  return registry;
}

std::string_view ConnectFailureReason(const support::Error& error) {
  if (support::has_condition(error, support::Cond::refused)) return "refused";
  if (support::has_condition(error, support::Cond::timed_out)) return "timeout";
  return "error";
}

}  // namespace quorvantis::metrics
