#pragma once

// `quorvantis status [--addr ADDR] [--wait-ready] [--timeout 30s] [--json]`:
// asks a running client's local server (QUORVANTIS_METRICS) whether its
// tunnels are ready. Exit 0 ready, 3 not ready (or not in time), 1 error
// (no server answered), 2 usage.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/listen_address.hpp"

namespace quorvantis::app {

struct StatusArgs {
  support::ListenAddress address;
  bool wait_ready{false};
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  bool json{false};
};

// The arguments after "status", with `metrics_env` (QUORVANTIS_METRICS) as
// the default address and 127.0.0.1:9464 without it; an exit status when
// they are not to be run (help: 0, bad usage: 2).
std::variant<StatusArgs, int> ReadStatusArgs(const std::vector<std::string>& args,
                                             std::optional<std::string> metrics_env);

// What one answer of /ready means: nullopt when it is not one (no JSON
// object with a boolean "ready"), else the lines to print for people.
struct ReadyAnswer {
  bool ready;
  std::vector<std::string> lines;
};
std::optional<ReadyAnswer> ReadReadyAnswer(unsigned status, const std::string& body);

int RunStatusCommand(const std::vector<std::string>& args);

}  // namespace quorvantis::app
