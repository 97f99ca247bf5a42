#include "app/commands.hpp"

#include <array>

namespace quorvantis::app {

namespace {

constexpr std::string_view kConfigWords[] = {"add-authtoken", "check"};
constexpr std::string_view kShellWords[] = {"bash", "zsh", "fish", "powershell"};
constexpr std::string_view kAboutWords[] = {"--json"};

constexpr std::array kSubcommands = {
    Subcommand{"config", "add-authtoken TOKEN | check",
               "save the agent token to the agent file, or check that file", kConfigWords},
    Subcommand{"completion", "bash | zsh | fish | powershell",
               "print the shell completion script for a shell", kShellWords},
    Subcommand{"about", "[--json]", "print the version, commit, build and library versions",
               kAboutWords},
};

}  // namespace

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace quorvantis::app
