#include "app/commands.hpp"

#include <array>

namespace quorvantis::app {

namespace {

constexpr std::string_view kConfigWords[] = {"add-authtoken", "check"};
constexpr std::string_view kStartWords[] = {"--all"};
constexpr std::string_view kStartLater[] = {"--all", "--check"};
constexpr std::string_view kServiceWords[] = {"install", "uninstall", "start", "stop", "status"};
constexpr std::string_view kServiceLater[] = {"--user", "--name", "--print"};
constexpr std::string_view kShellWords[] = {"bash", "zsh", "fish", "powershell"};
constexpr std::string_view kAboutWords[] = {"--json"};
constexpr std::string_view kStatusWords[] = {"--addr", "--wait-ready", "--timeout", "--json"};

constexpr std::array kSubcommands = {
    Subcommand{"config",
               "add-authtoken TOKEN | check",
               "save the agent token to the agent file, or check that file",
               kConfigWords,
               {}},
    Subcommand{"start", "NAME... | --all [--check]",
               "run the named tunnels of the tunnels file (or all of them) in one process",
               kStartWords, kStartLater},
    Subcommand{"service",
               "install | uninstall | start | stop | status [--user] [--name NAME] [--print] "
               "[-- ARGS...]",
               "install, remove, start, stop or show the service that runs the tunnels",
               kServiceWords, kServiceLater},
    Subcommand{"status", "[--addr ADDR] [--wait-ready] [--timeout 30s] [--json]",
               "ask a running client (QUORVANTIS_METRICS) whether its tunnels are ready",
               kStatusWords, kStatusWords},
    Subcommand{"completion",
               "bash | zsh | fish | powershell",
               "print the shell completion script for a shell",
               kShellWords,
               {}},
    Subcommand{"about",
               "[--json]",
               "print the version, commit, build and library versions",
               kAboutWords,
               {}},
};

}  // namespace

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace quorvantis::app
