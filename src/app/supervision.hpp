#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tunnels/tunnels_file.hpp"

// The decisions of start's supervisor, without I/O and with time passed in:
// what a reload does to the running tunnels, the pause before a tunnel that
// ended starts again, and when the end stops waiting for the runs.
namespace quorvantis::app {

using SupervisionClock = std::chrono::steady_clock;

// What a reload does, by name; `start` holds the changed entries (after
// their old runs stopped) and the added ones, in name order.
struct ReloadPlan {
  std::vector<std::string> stop;  // running and changed or no longer wanted
  std::vector<tunnels::TunnelEntry> start;
  std::size_t removed{0};  // of `stop`, those no longer wanted
  std::size_t changed{0};  // of `stop`, those started again with their new entry
  std::size_t added{0};    // of `start`, those not running before
};

// Compares the running entries (by name) with the wanted ones; an entry
// that is the same run (TunnelEntry::same_run) is left alone.
ReloadPlan PlanReload(const std::map<std::string, const tunnels::TunnelEntry*>& running,
                      std::vector<tunnels::TunnelEntry> wanted);

// The pause before each new start of one tunnel: it grows along `backoff`
// (the last value repeats) while runs keep ending early, and starts from its
// first value again after a run that lasted `healthy_run`.
class RestartPause {
 public:
  RestartPause(std::vector<SupervisionClock::duration> backoff,
               SupervisionClock::duration healthy_run)
      : backoff_(std::move(backoff)), healthy_run_(healthy_run) {}

  // The pause after a run that lasted `ran`.
  SupervisionClock::duration after(SupervisionClock::duration ran);

 private:
  std::vector<SupervisionClock::duration> backoff_;
  SupervisionClock::duration healthy_run_;
  std::size_t early_ends_{0};
};

// The end's wait for the runs to delete their tunnels: over when every run
// has ended, when `limit` has passed since the stop, or at a second signal,
// which also skips the wait for the runs' remaining tasks.
class ShutdownWait {
 public:
  ShutdownWait(SupervisionClock::time_point stopped, SupervisionClock::duration limit,
               std::size_t runs)
      : deadline_(stopped + limit), left_(runs) {}

  void run_ended() {
    if (left_ > 0) --left_;
  }
  void second_signal() { interrupted_ = true; }

  bool over(SupervisionClock::time_point now) const {
    return left_ == 0 || interrupted_ || now >= deadline_;
  }
  SupervisionClock::time_point deadline() const { return deadline_; }
  // Whether the runs' tasks are still worth waiting for.
  bool wait_for_tasks() const { return !interrupted_; }

 private:
  SupervisionClock::time_point deadline_;
  std::size_t left_;
  bool interrupted_{false};
};

}  // namespace quorvantis::app
