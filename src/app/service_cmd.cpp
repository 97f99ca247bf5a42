#include "app/service_cmd.hpp"

#include "app/start_cmd.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/file.hpp"
#include "config/readfile.hpp"
#include "service/unit.hpp"
#include "support/log_file.hpp"
#include "support/output.hpp"
#include "support/platform_console.hpp"
#include "support/platform_env.hpp"
#include "support/platform_file.hpp"
#include "support/platform_process.hpp"
#include "support/platform_service.hpp"
#include "support/strings.hpp"
#include "tunnels/tunnels_file.hpp"

namespace quorvantis::app {

namespace {

constexpr std::string_view kUsage =
    "usage: quorvantis service <install|uninstall|start|stop|status> [--user] [--name NAME] "
    "[--print] [-- ARGS...]\n";

// Variables of the environment a service keeps: the server and ports, the
// secrets of a run, the trust settings and the log level.
constexpr const char* kPassedOn[] = {"QUORVANTIS_SERVER_URL",
                                     "QUORVANTIS_QUIC_PORT",
                                     "QUORVANTIS_DTLS_PORT",
                                     "QUORVANTIS_TOKEN",
                                     "QUORVANTIS_PASSWORD",
                                     "QUORVANTIS_PSK",
                                     "QUORVANTIS_DP_AUTH_TOKEN",
                                     "QUORVANTIS_DP_AUTH_SECRET",
                                     "SSL_CERT_FILE",
                                     "SSL_CERT_DIR",
                                     "LOG_LEVEL"};
constexpr const char* kSecretNames[] = {"QUORVANTIS_TOKEN", "QUORVANTIS_PASSWORD", "QUORVANTIS_PSK",
                                        "QUORVANTIS_DP_AUTH_TOKEN", "QUORVANTIS_DP_AUTH_SECRET"};

// "run" is the service manager's: the command line of an installed service.
constexpr std::string_view kActions[] = {"install", "uninstall", "start", "stop", "status", "run"};

struct ServiceArgs {
  std::string action;
  bool user{false};
  bool print{false};
  std::string name{"quorvantis"};
  std::string env_file;  // run: the environment file to load first
  std::vector<std::string> run_args;
};

std::optional<int> ReadServiceArgs(const std::vector<std::string>& args, ServiceArgs* out) {
  if (args.empty() ||
      std::find(std::begin(kActions), std::end(kActions), args[0]) == std::end(kActions)) {
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
      support::write_stderr(kUsage);
      return 0;
    }
    if (!args.empty()) support::print_err("unknown service command: {}\n", args[0]);
    support::write_stderr(kUsage);
    return 2;
  }
  out->action = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out->run_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--user") {
      out->user = true;
    } else if (arg == "--print") {
      out->print = true;
    } else if (arg == "--name" && i + 1 < args.size()) {
      out->name = args[++i];
    } else if (arg.starts_with("--name=")) {
      out->name = arg.substr(7);
    } else if (arg == "--env-file" && i + 1 < args.size() && out->action == "run") {
      out->env_file = args[++i];
    } else {
      support::print_err("unknown service option: {}\n{}", arg, kUsage);
      return 2;
    }
  }
  if (!service::ValidServiceName(out->name)) {
    support::print_err("❌ {} is not a service name (letters, digits, '-', '_' or '.')\n",
                       support::Quote(out->name));
    return 2;
  }
  if ((out->print || !out->run_args.empty()) && out->action != "install" && out->action != "run") {
    support::write_stderr(kUsage);
    return 2;
  }
  if (out->run_args.empty()) out->run_args = {"start", "--all"};
  return std::nullopt;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Where the unit and its environment file go.
struct Placement {
  std::string unit;
  std::string env_file;
};

support::Result<Placement> Place(const ServiceArgs& args, const ServiceSettings& settings) {
  const std::string unit_name = args.name + ".service";
  if (!args.user) {
    return Placement{config::JoinPath(settings.system_unit_dir, unit_name),
                     config::JoinPath(settings.system_env_dir, args.name + ".env")};
  }
  std::string base = config::EnvTrimmed(settings.env, "XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    const std::string home = config::EnvTrimmed(settings.env, "HOME");
    if (home.empty()) return support::fail("HOME is not set");
    base = home + "/.config";
  }
  return Placement{
      config::JoinPath(config::JoinPath(config::JoinPath(base, "systemd"), "user"), unit_name),
      config::JoinPath(config::JoinPath(base, "quorvantis"), args.name + ".env")};
}

std::vector<std::string> Systemctl(const ServiceArgs& args, std::vector<std::string> rest) {
  std::vector<std::string> argv{"systemctl"};
  if (args.user) argv.emplace_back("--user");
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// The files a service runs from, checked as a run would read them, and the
// environment it needs: their absolute paths and the secrets it names.
support::Result<service::EnvVars> ServiceEnvironment(const ServiceArgs& args,
                                                     const ServiceSettings& settings) {
  auto agent = config::DefaultConfigPath(settings.env);
  if (!agent) return support::fail(std::move(agent.error()));
  auto tunnels_path = tunnels::DefaultTunnelsPath(settings.env);
  if (!tunnels_path) return support::fail(std::move(tunnels_path.error()));
  const std::string agent_path = Absolute(*agent);
  const std::string tunnels_file = Absolute(*tunnels_path);

  support::platform::PathKind kind = support::platform::PathKind::missing;
  if (support::platform::InspectPath(agent_path, &kind) == 0 &&
      kind != support::platform::PathKind::missing) {
    auto loaded = config::LoadFileConfig(agent_path);
    if (!loaded) return support::fail(support::wrap(agent_path, std::move(loaded.error())));
    if (auto valid = config::ValidateFileConfig(&*loaded); !valid) {
      return support::fail(support::wrap(agent_path, std::move(valid.error())));
    }
  }

  service::EnvVars vars{{"QUORVANTIS_CONFIG", agent_path}, {"QUORVANTIS_TUNNELS", tunnels_file}};
  std::set<std::string> taken{"QUORVANTIS_CONFIG", "QUORVANTIS_TUNNELS"};
  if (!args.run_args.empty() && args.run_args[0] == "start") {
    tunnels::LoadInputs inputs{.env = settings.env, .warn = [](std::string_view) {}};
    auto file = tunnels::LoadTunnelsFile(tunnels_file, inputs);
    if (!file) return support::fail(std::move(file.error()));
    for (auto name = args.run_args.begin() + 1; name != args.run_args.end(); ++name) {
      if (!name->starts_with('-') && file->find(*name) == nullptr) {
        return support::fail("no tunnel named " + *name + " in " + tunnels_file);
      }
    }
    for (const tunnels::TunnelEntry& entry : file->tunnels) {
      for (const auto& [name, value] : entry.referenced_env) {
        if (taken.insert(name).second) vars.emplace_back(name, value);
      }
    }
  }
  for (const char* name : kPassedOn) {
    if (auto value = settings.env(name); value && !value->empty() && taken.insert(name).second) {
      vars.emplace_back(name, *value);
    }
  }
  for (const auto& [name, value] : vars) {
    if (value.find_first_of("\r\n") != std::string::npos) {
      return support::fail(name + " holds a line break, which an environment file cannot carry");
    }
  }
  return vars;
}

bool IsSecret(const std::string& name) {
  for (const char* secret : kSecretNames) {
    if (name == secret) return true;
  }
  return !name.starts_with("QUORVANTIS_") && name != "SSL_CERT_FILE" && name != "SSL_CERT_DIR" &&
         name != "LOG_LEVEL";
}

std::string ExecutableOf(const ServiceSettings& settings) {
  return settings.executable.empty() ? support::platform::ExecutablePath() : settings.executable;
}

int Install(const ServiceArgs& args, const ServiceSettings& settings) {
  auto placed = Place(args, settings);
  if (!placed) {
    support::print_err("❌ {}\n", placed.error().message());
    return 1;
  }
  auto vars = ServiceEnvironment(args, settings);
  if (!vars) {
    support::print_err("❌ {}\n", vars.error().message());
    return 1;
  }
  const std::string executable = ExecutableOf(settings);
  const service::UnitDefinition definition{.name = args.name,
                                           .user = args.user,
                                           .executable = executable,
                                           .args = args.run_args,
                                           .env_file = placed->env_file};
  const std::string unit = service::RenderSystemdUnit(definition);

  if (args.print) {
    // Nothing is written; the secrets stay out of the terminal.
    service::EnvVars shown = *vars;
    for (auto& [name, value] : shown) {
      if (IsSecret(name)) value = "(secret: write its value here)";
    }
    support::print_out("# {}\n{}\n# {} (mode 0600)\n{}", placed->unit, unit, placed->env_file,
                       service::RenderEnvironmentFile(shown));
    return 0;
  }
  if (!(settings.systemd_running ? settings.systemd_running()
                                 : support::platform::SystemdRunning())) {
    support::print_err(
        "❌ systemd is not running on this machine (a container or CI?); nothing was installed.\n"
        "   Use --print to see the unit and its environment file.\n");
    return 1;
  }

  const auto write = [](const std::string& path, const std::string& text, unsigned mode,
                        unsigned dir_mode) -> support::Status {
    if (auto made = config::MakeDirs(config::ParentDir(path), dir_mode); !made) return made;
    const std::string temporary = path + ".tmp";
    if (auto written = config::WriteNewFile(temporary, text, mode); !written) return written;
    if (int err = support::platform::MoveReplacing(temporary, path); err != 0) {
      support::platform::RemoveFile(temporary);
      return support::fail(std::error_code(err, std::generic_category()).message());
    }
    return {};
  };
  if (auto written = write(placed->env_file, service::RenderEnvironmentFile(*vars), 0600, 0700);
      !written) {
    support::print_err("❌ write {}: {}\n", placed->env_file, written.error().message());
    return 1;
  }
  if (auto written = write(placed->unit, unit, 0644, 0755); !written) {
    support::print_err("❌ write {}: {}\n", placed->unit, written.error().message());
    return 1;
  }
  for (const auto& step :
       {Systemctl(args, {"daemon-reload"}), Systemctl(args, {"enable", args.name + ".service"})}) {
    const auto status = settings.run(step);
    if (!status || *status != 0) {
      support::print_err("❌ {} failed\n", fmt::join(step, " "));
      return 1;
    }
  }
  support::print_out("✅ Installed {}.service\n   unit: {}\n   environment: {} (mode 0600)\n",
                     args.name, placed->unit, placed->env_file);
  support::print_out("💡 Start it with: quorvantis service start{}{}\n", args.user ? " --user" : "",
                     args.name == "quorvantis" ? "" : " --name " + args.name);
  return 0;
}

// A Windows service's lines go to a file beside its environment file (and
// so beside the agent file); at 4 MiB it moves to "<name>.log.1".
constexpr std::uint64_t kServiceLogLimit = std::uint64_t{4} << 20;
std::string ServiceLogPath(const std::string& env_file, const std::string& name) {
  return config::JoinPath(config::ParentDir(env_file), name + ".log");
}

// Windows: a service of this same executable, its environment file beside
// the agent file (which inherits that folder's per-user permissions).
int InstallOwnService(const ServiceArgs& args, const ServiceSettings& settings) {
  if (args.run_args.front() != "start") {
    support::print_err("❌ a Windows service runs quorvantis start (-- start NAME... or --all)\n");
    return 2;
  }
  auto vars = ServiceEnvironment(args, settings);
  if (!vars) {
    support::print_err("❌ {}\n", vars.error().message());
    return 1;
  }
  const std::string env_file =
      config::JoinPath(config::ParentDir(vars->front().second), args.name + ".env");
  namespace platform = support::platform;
  std::string command = platform::QuoteArgument(ExecutableOf(settings)) + " service run --name " +
                        args.name + " --env-file " + platform::QuoteArgument(env_file) + " --";
  for (const std::string& arg : args.run_args) command += " " + platform::QuoteArgument(arg);
  if (args.print) {
    service::EnvVars shown = *vars;
    for (auto& [name, value] : shown) {
      if (IsSecret(name)) value = "(secret: write its value here)";
    }
    support::print_out("# service {}\n{}\n\n# {}\n{}", args.name, command, env_file,
                       service::RenderEnvironmentFile(shown));
    return 0;
  }
  if (auto written = config::WriteNewFile(env_file, service::RenderEnvironmentFile(*vars), 0600);
      !written) {
    support::print_err("❌ write {}: {}\n", env_file, written.error().message());
    return 1;
  }
  if (auto installed = platform::InstallService({.name = args.name,
                                                 .display_name = "quorvantis (" + args.name + ")",
                                                 .command_line = command});
      !installed) {
    support::print_err("❌ {}\n", installed.error().message());
    return 1;
  }
  support::print_out("✅ Installed service {}\n   command: {}\n   environment: {}\n   log: {}\n",
                     args.name, command, env_file, ServiceLogPath(env_file, args.name));
  support::print_out("💡 Start it with: quorvantis service start{}\n",
                     args.name == "quorvantis" ? "" : " --name " + args.name);
  return 0;
}

// The service itself, started by the service manager: its environment
// file first, then the run, stopped like Ctrl+C when the manager says so.
// A service has no console: what a run would print goes to its log file.
int RunOwnService(const ServiceArgs& args) {
  const auto failed = [&](const std::string& text) {
    support::print_err("❌ {}\n", text);
    support::platform::ReportServiceError(args.name, text);
    return 1;
  };
  std::unique_ptr<support::CappedLogFile> log;
  if (!args.env_file.empty()) {
    auto opened =
        support::CappedLogFile::Open(ServiceLogPath(args.env_file, args.name), kServiceLogLimit);
    if (!opened) {
      // The service still runs; only its lines are lost, as they were before.
      support::platform::ReportServiceError(args.name, opened.error().message());
    } else {
      log = std::move(*opened);
      support::platform::RedirectStandardStreams(
          [file = log.get()](std::string_view text) { file->write(text); });
    }
  }
  // The sink goes before the file it writes to.
  struct Restore {
    ~Restore() { support::platform::RedirectStandardStreams({}); }
  } const restore;
  if (!args.env_file.empty()) {
    auto text = config::ReadFileCapped(args.env_file, std::size_t{1} << 20);
    if (!text) return failed(text.error().message());
    auto vars = service::ParseEnvironmentFile(*text);
    if (!vars) return failed(args.env_file + ": " + vars.error().message());
    for (const auto& [name, value] : *vars) support::platform::SetEnvironmentValue(name, value);
  }
  if (args.run_args.front() != "start") return failed("a Windows service runs quorvantis start");
  const std::vector<std::string> start(args.run_args.begin() + 1, args.run_args.end());
  // A stop before start listens for it is kept for start, not the end of the process.
  support::platform::HoldStopRequests();
  auto ran = support::platform::RunAsService(args.name, [&] { return RunStartCommand(start); });
  if (!ran) return failed(ran.error().message());
  if (*ran != 0) {
    support::platform::ReportServiceError(
        args.name, fmt::format("{} stopped with status {}", fmt::join(args.run_args, " "), *ran));
  }
  return *ran;
}

// The environment file named on a service's command line (before the run's
// own arguments), or "".
std::string EnvFileOf(const std::vector<std::string>& command) {
  for (std::size_t i = 1; i + 1 < command.size() && command[i] != "--"; ++i) {
    if (command[i] == "--env-file") return command[i + 1];
  }
  return "";
}

// The service goes, and with it the environment file that holds its
// secrets; the log stays for a look at what happened.
int UninstallOwnService(const ServiceArgs& args) {
  namespace platform = support::platform;
  auto command = platform::ServiceArguments(args.name);
  auto removed = platform::UninstallService(args.name);
  if (!removed) {
    support::print_err("❌ {}\n", removed.error().message());
    return 1;
  }
  if (const std::string env_file = command ? EnvFileOf(*command) : ""; !env_file.empty()) {
    platform::RemoveFile(env_file);
  }
  if (*removed) {
    support::print_out("✅ Removed service {}\n", args.name);
  } else {
    support::print_out(
        "✅ Service {} is marked for deletion: Windows removes it once the programs that have it "
        "open (the Services console, say) close it\n",
        args.name);
  }
  return 0;
}

int ControlOwnService(const ServiceArgs& args) {
  namespace platform = support::platform;
  if (args.action == "status") {
    auto state = platform::ServiceState(args.name);
    if (!state) {
      support::print_err("❌ {}\n", state.error().message());
      return 4;
    }
    support::print_out("📊 {}: {}\n", args.name, *state);
    return *state == "running" ? 0 : 3;
  }
  if (args.action == "uninstall") return UninstallOwnService(args);
  support::Status done = args.action == "start" ? platform::StartServiceNamed(args.name)
                                                : platform::StopServiceNamed(args.name);
  if (!done) {
    support::print_err("❌ {}\n", done.error().message());
    return 1;
  }
  support::print_out("✅ {} service {}\n", args.action == "start" ? "Started" : "Stopped",
                     args.name);
  return 0;
}

int Control(const ServiceArgs& args, const ServiceSettings& settings) {
  if (!(settings.systemd_running ? settings.systemd_running()
                                 : support::platform::SystemdRunning())) {
    support::print_err("❌ systemd is not running on this machine; there is no service to {}\n",
                       args.action);
    return 1;
  }
  const std::string unit = args.name + ".service";
  if (args.action != "uninstall") {
    const auto status = settings.run(Systemctl(args, {args.action, unit}));
    return status ? *status : 1;
  }
  (void)settings.run(Systemctl(args, {"disable", "--now", unit}));
  auto placed = Place(args, settings);
  if (!placed) {
    support::print_err("❌ {}\n", placed.error().message());
    return 1;
  }
  for (const std::string& path : {placed->unit, placed->env_file}) {
    support::platform::RemoveFile(path);
  }
  (void)settings.run(Systemctl(args, {"daemon-reload"}));
  support::print_out("✅ Removed {}\n", unit);
  return 0;
}

}  // namespace

int RunServiceCommand(const std::vector<std::string>& args, const ServiceSettings& given) {
  ServiceArgs parsed;
  if (auto usage = ReadServiceArgs(args, &parsed)) return *usage;
  ServiceSettings settings = given;
  if (!settings.run) settings.run = support::platform::RunProgram;
  if (support::platform::kOwnServiceManager) {
    if (parsed.action == "install") return InstallOwnService(parsed, settings);
    if (parsed.action == "run") return RunOwnService(parsed);
    return ControlOwnService(parsed);
  }
  if (parsed.action == "run") {
    support::print_err(
        "❌ service run is the Windows service manager's; systemd runs the unit's "
        "ExecStart\n");
    return 2;
  }
  if (parsed.action == "install") return Install(parsed, settings);
  return Control(parsed, settings);
}

}  // namespace quorvantis::app
