#include "service/unit.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvantis::service {

namespace {

// Escapes for a double-quoted value: backslash and quote; in ExecStart= the
// specifiers systemd expands ("%", "$") are doubled, in an environment file
// "$" and "`" get a backslash like the others.
std::string Escaped(std::string_view text, bool exec) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"' || (!exec && (c == '$' || c == '`'))) {
      out += '\\';
      out += c;
    } else if (exec && c == '%') {
      out += "%%";
    } else if (exec && c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string SystemdQuote(std::string_view arg) {
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '-' || c == '_' || c == '.' || c == ':' || c == '=' || c == '+' || c == ',' ||
           c == '@';
  });
  if (plain) return std::string(arg);
  return "\"" + Escaped(arg, true) + "\"";
}

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string RenderSystemdUnit(const ServiceSpec& spec) {
  std::string exec = SystemdQuote(spec.executable);
  for (const std::string& arg : spec.args) exec += " " + SystemdQuote(arg);
  std::string unit;
  unit += "[Unit]\n";
  unit += fmt::format("Description=quorvantis tunnels ({})\n", spec.name);
  unit += "Wants=network-online.target\n";
  unit += "After=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += fmt::format("EnvironmentFile={}\n", SystemdQuote(spec.env_file));
  unit += fmt::format("ExecStart={}\n", exec);
  // SIGINT is the run's own orderly stop (Ctrl+C): every tunnel deleted.
  unit += "KillSignal=SIGINT\n";
  unit += "TimeoutStopSec=30\n";
  unit += "Restart=always\n";
  unit += "RestartSec=2\n";
  unit += "NoNewPrivileges=yes\n";
  unit += "ProtectSystem=strict\n";
  // Read-only, not hidden: the agent and tunnels files may live in a home folder.
  unit += "ProtectHome=read-only\n";
  unit += "PrivateTmp=yes\n";
  unit += "\n[Install]\n";
  unit += fmt::format("WantedBy={}\n", spec.user ? "default.target" : "multi-user.target");
  return unit;
}

std::string RenderEnvironmentFile(const EnvVars& vars) {
  std::string out =
      "# quorvantis service environment: paths and secrets, readable by the owner only\n";
  for (const auto& [key, value] : vars) {
    out += fmt::format("{}=\"{}\"\n", key, Escaped(value, false));
  }
  return out;
}

}  // namespace quorvantis::service
