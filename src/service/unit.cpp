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

std::string RenderSystemdUnit(const UnitDefinition& definition) {
  std::string exec = SystemdQuote(definition.executable);
  for (const std::string& arg : definition.args) exec += " " + SystemdQuote(arg);
  std::string unit;
  unit += "[Unit]\n";
  unit += fmt::format("Description=quorvantis tunnels ({})\n", definition.name);
  unit += "Wants=network-online.target\n";
  unit += "After=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += fmt::format("EnvironmentFile={}\n", SystemdQuote(definition.env_file));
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
  unit += fmt::format("WantedBy={}\n", definition.user ? "default.target" : "multi-user.target");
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

support::Result<EnvVars> ParseEnvironmentFile(std::string_view text) {
  EnvVars vars;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    const auto bad = [&] {
      return support::fail(fmt::format("environment file line {}: expected KEY=\"value\"", number));
    };
    if (equals == 0 || equals == std::string_view::npos) return bad();
    std::string_view quoted = line.substr(equals + 1);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return bad();
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) {
        value += quoted[++i];
      } else if (quoted[i] == '"') {
        return bad();
      } else {
        value += quoted[i];
      }
    }
    vars.emplace_back(std::string(line.substr(0, equals)), std::move(value));
  }
  return vars;
}

}  // namespace quorvantis::service
