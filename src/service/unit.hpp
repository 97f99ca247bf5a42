#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quorvantis::service {

// One installed service: this program run with fixed arguments, its file
// paths and secrets in an environment file of its own (mode 0600), so that
// neither the unit nor the service account's profile holds them.
struct UnitDefinition {
  std::string name;               // the unit is <name>.service
  bool user{false};               // a user unit (systemctl --user), no root needed
  std::string executable;         // absolute path of this program
  std::vector<std::string> args;  // run arguments: "start", "--all" by default
  std::string env_file;           // absolute path of the environment file
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The systemd unit: restarted always (a run also ends with 0 when the relay
// removes a tunnel), started once the network is online, with no new
// privileges and the system and home folders read-only.
std::string RenderSystemdUnit(const UnitDefinition& definition);

// KEY="value" lines for EnvironmentFile=, values quoted and escaped. Values
// hold no line break (the caller refuses them).
std::string RenderEnvironmentFile(const EnvVars& vars);

// The lines RenderEnvironmentFile writes read back; comments and blank lines
// are skipped, anything else is an error naming its line.
support::Result<EnvVars> ParseEnvironmentFile(std::string_view text);

// One argument of ExecStart=, quoted where systemd would split or expand it.
std::string SystemdQuote(std::string_view arg);

// 1 to 64 letters, digits, '-', '_' or '.', not starting with '.' or '-'.
bool ValidServiceName(std::string_view name);

}  // namespace quorvantis::service
