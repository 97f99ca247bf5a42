#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/environment.hpp"

namespace quorvantis::app {

// What the service commands reach outside the program; the real ones by
// default, stand-ins in tests.
struct ServiceSettings {
  config::EnvLookup env = config::ProcessEnvironment();
  // Runs systemctl (or another program) and returns its exit status.
  std::function<std::optional<int>(const std::vector<std::string>&)> run;
  std::function<bool()> systemd_running;
  // This program's absolute path; empty means the running executable's.
  std::string executable;
  // Where system units and their environment files go (tests point these
  // into a folder of their own).
  std::string system_unit_dir{"/etc/systemd/system"};
  std::string system_env_dir{"/etc/quorvantis"};
};

// "service install|uninstall|start|stop|status [--user] [--name NAME]
// [--print] [-- ARGS...]", given the arguments after "service"; returns the
// process exit status.
int RunServiceCommand(const std::vector<std::string>& args, const ServiceSettings& settings = {});

}  // namespace quorvantis::app
