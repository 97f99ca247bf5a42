#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvantis::support::platform {

// The absolute path of the running program, or empty text.
std::string ExecutablePath();

// Runs a program (looked up in PATH) with `args`, waits for it and returns
// its exit status, or nothing when it could not be started. Its output goes
// where ours goes. Used by the service commands, never on the io thread.
std::optional<int> RunProgram(const std::vector<std::string>& args);

// Whether systemd is the running init system (its runtime folder exists).
bool SystemdRunning();

}  // namespace quorvantis::support::platform
