#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "config/secrets.hpp"
#include "support/error.hpp"

namespace quorvantis::tunnels {

// tunnels.yml: several named runs, each spelled with the options of a
// command-line run and checked by the same parser and rules.
//
//   version: 1
//   defaults:            # optional, under every entry
//     server: https://relay.example.net
//     token-file: token.txt
//   tunnels:
//     - name: web
//       local: 127.0.0.1:3000
//     - name: db
//       protocol: tcp
//       local: 5432
//
// Secret values are references only: `token-file`, `pass-file`, `psk-file`,
// `dp-auth-token-file`, `dp-auth-secret-file` (relative paths are taken
// from the file's folder), or `token: ${NAME}` and the like, read from the
// environment when the file is loaded.
inline constexpr int kTunnelsFileVersion = 1;

// QUORVANTIS_TUNNELS (trimmed) when set; otherwise tunnels.yml in the folder
// of the agent file (config::DefaultConfigPath).
support::Result<std::string> DefaultTunnelsPath(
    const config::EnvLookup& env = config::ProcessEnvironment());

struct TunnelEntry {
  std::string name;
  // Program name, then one "--option=value" per key (the defaults' merged
  // under the entry's, in name order): the argument list a command-line run
  // of this entry would be parsed from.
  std::vector<std::string> args;
  // Secrets named by ${NAME}, handed to the parser as the environment
  // variable of the secret's own source (QUORVANTIS_TOKEN ...).
  std::map<std::string, std::string> secret_env;
  // The variables those ${NAME} references name, with their values.
  std::map<std::string, std::string> referenced_env;
  // The record parsed and validated from `args`.
  config::Config config;
  int line{0};  // of the entry's first key, 1-based

  // Same options and same secret values: a reload leaves such a run alone.
  bool same_run(const TunnelEntry& other) const;
};

struct TunnelsFile {
  std::string path;
  std::vector<TunnelEntry> tunnels;

  const TunnelEntry* find(std::string_view name) const;
};

// What loading reads besides the file.
struct LoadInputs {
  config::EnvLookup env = config::ProcessEnvironment();
  // Warnings of the parser (a saved token ignored for a login, ...).
  config::WarningSink warn = config::ProcessStderr();
};

// Reads and checks the whole file. Every error reads "<path>:<line>:<column>:
// <what>" (or "<path>: <what>" when there is no place to point at).
support::Result<TunnelsFile> LoadTunnelsFile(const std::string& path,
                                             const LoadInputs& inputs = {});
support::Result<TunnelsFile> ParseTunnelsFile(std::string_view text, const std::string& path,
                                              const LoadInputs& inputs = {});

// The closest of `candidates` to a misspelt `word`, or empty text when none
// is near enough to be what was meant.
std::string NearestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace quorvantis::tunnels
