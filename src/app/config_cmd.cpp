/*
 * Handles the config subcommand: one action stores an authtoken in the default configuration file,
 * the other loads and validates that file. The dispatcher picks the action from the first
 * argument, and both resolve the path from the environment lookup they are given. Text goes out
 * through the caller's two callbacks, and the return value is the exit status: 0 for success, 1
 * for a failed operation, 2 for wrong usage.
 */
#include "app/config_cmd.hpp"

#include <fmt/format.h>

#include "config/file.hpp"
#include "support/oserror.hpp"
#include "support/output.hpp"
#include "support/platform_file.hpp"

namespace quorvantis::app {

namespace {

int Fail(const CommandOutput& output, const support::Error& error) {
  output.err(fmt::format("❌ {}\n", error.message()));
  return 1;
}

int AddAuthtoken(const std::vector<std::string>& args, const config::EnvLookup& env,
                 const CommandOutput& output) {
  // The action word is still args[0], so a size of 2 means exactly one token, held in args[1].
  if (args.size() != 2) {
    output.err("usage: quorvantis config add-authtoken <token>\n");
    return 2;
  }
  support::Result<std::string> path = config::DefaultConfigPath(env);
  if (!path) return Fail(output, path.error());
  if (auto saved = config::SaveAuthtoken(*path, args[1]); !saved) {
    return Fail(output, saved.error());
  }
  output.out(fmt::format("Authtoken saved to {}\n", *path));
  return 0;
}

int Check(const config::EnvLookup& env, const CommandOutput& output) {
  support::Result<std::string> path = config::DefaultConfigPath(env);
  if (!path) return Fail(output, path.error());
  support::platform::PathKind kind{};
  if (int err = support::platform::InspectPath(*path, &kind); err != 0) {
    return Fail(output, support::PathError("stat", *path, err));
  }
  // Tested before loading, so an absent file gets its own message and status 1; a failed lookup
  // has already returned above.
  if (kind == support::platform::PathKind::missing) {
    output.err(fmt::format("No configuration file at {}\n", *path));
    return 1;
  }
  support::Result<config::FileConfig> loaded = config::LoadFileConfig(*path);
  if (!loaded) return Fail(output, loaded.error());
  if (auto valid = config::ValidateFileConfig(&*loaded); !valid) {
    return Fail(output, valid.error());
  }
  output.out(fmt::format("Valid configuration file at {}\n", *path));
  return 0;
}

}  // namespace

CommandOutput ProcessOutput() {
  return CommandOutput{[](std::string_view text) { support::write_stdout(text); },
                       [](std::string_view text) { support::write_stderr(text); }};
}

int RunConfigCommand(const std::vector<std::string>& args, const config::EnvLookup& env,
                     const CommandOutput& output) {
  // Must come before args[0] is read, which would be out of bounds on an empty vector.
  if (args.empty()) {
    output.err("usage: quorvantis config <add-authtoken|check>\n");
    return 2;
  }
  if (args[0] == "add-authtoken") return AddAuthtoken(args, env, output);
  if (args[0] == "check") return Check(env, output);
  output.err(fmt::format("unknown config command: {}\n", args[0]));
  return 2;
}

}  // namespace quorvantis::app
