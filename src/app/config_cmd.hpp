#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/environment.hpp"

namespace quorvantis::app {

// Where the config subcommand writes its standard output and error text.
struct CommandOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
CommandOutput ProcessOutput();

// The config subcommand ("add-authtoken <token>", "check") given the
// arguments after "config"; returns the process exit status.
int RunConfigCommand(const std::vector<std::string>& args,
                     const config::EnvLookup& env = config::ProcessEnvironment(),
                     const CommandOutput& output = ProcessOutput());

}  // namespace quorvantis::app
