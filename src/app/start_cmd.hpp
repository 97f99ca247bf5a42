#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/workflow.hpp"
#include "tunnels/tunnels_file.hpp"

namespace quorvantis::app {

// How `start` runs its tunnels; the defaults are the product's values.
struct StartSettings {
  WorkflowSettings workflow;
  tunnels::LoadInputs load;
  // The pause before the n-th consecutive new start of a tunnel that ended
  // (the last value repeats): 1, 2, 4 ... 30 s.
  std::vector<std::chrono::steady_clock::duration> backoff{
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
  // A run that lasted this long starts the back-off from its beginning.
  std::chrono::steady_clock::duration healthy_run{std::chrono::seconds(60)};
  // How long the end waits for every run to delete its tunnel and stop.
  std::chrono::steady_clock::duration stop_limit{std::chrono::seconds(15)};
  // The tunnels file; empty means tunnels::DefaultTunnelsPath.
  std::string path;
};

// "start NAME... | --all [--check]", given the arguments after "start";
// returns the process exit status. Runs the named tunnels of the tunnels file
// in one process until SIGINT or SIGTERM (SIGHUP reloads the file).
int RunStartCommand(const std::vector<std::string>& args, const StartSettings& settings = {});

}  // namespace quorvantis::app
