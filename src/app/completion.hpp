#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_cmd.hpp"
#include "config/options.hpp"

namespace quorvantis::app {

enum class Shell { bash, zsh, fish, powershell };

// "bash", "zsh", "fish" or "powershell", exactly.
std::optional<Shell> ShellNamed(std::string_view name);

// The completion script of one shell for the given option table: both the
// -name and --name forms, values of the options that take one (a fixed set
// where there is one, paths for the *-file options), the first words and
// what each takes, and the protocol words.
std::string CompletionScript(Shell shell, std::span<const config::OptionDoc> options);

// "completion <shell>": prints the script of the client's own option table.
int RunCompletionCommand(const std::vector<std::string>& args,
                         const CommandOutput& output = ProcessOutput());

}  // namespace quorvantis::app
