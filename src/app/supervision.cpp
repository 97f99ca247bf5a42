#include "app/supervision.hpp"

#include <algorithm>

namespace quorvantis::app {

ReloadPlan PlanReload(const std::map<std::string, const tunnels::TunnelEntry*>& running,
                      std::vector<tunnels::TunnelEntry> wanted) {
  std::map<std::string, tunnels::TunnelEntry> next;
  for (tunnels::TunnelEntry& entry : wanted) {
    const std::string name = entry.name;
    next.emplace(name, std::move(entry));
  }
  ReloadPlan plan;
  for (const auto& [name, entry] : running) {
    auto found = next.find(name);
    if (found != next.end() && found->second.same_run(*entry)) {
      next.erase(found);
      continue;
    }
    ++(found == next.end() ? plan.removed : plan.changed);
    plan.stop.push_back(name);
  }
  plan.added = next.size() - plan.changed;
  for (auto& [name, entry] : next) plan.start.push_back(std::move(entry));
  return plan;
}

SupervisionClock::duration RestartPause::after(SupervisionClock::duration ran) {
  if (ran >= healthy_run_) early_ends_ = 0;
  const SupervisionClock::duration pause =
      backoff_.empty() ? SupervisionClock::duration::zero()
                       : backoff_[std::min(early_ends_, backoff_.size() - 1)];
  ++early_ends_;
  return pause;
}

}  // namespace quorvantis::app
