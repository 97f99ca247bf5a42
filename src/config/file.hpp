#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "support/error.hpp"

namespace quorvantis::config {

// The agent configuration file, quorvantis.yml.
struct FileConfig {
  struct AgentSection {
    std::string Authtoken;
  };
  int64_t Version{0};
  AgentSection Agent;
};

inline constexpr int64_t kFileConfigVersion = 3;

// QUORVANTIS_CONFIG (trimmed) when set; otherwise <base>/quorvantis/quorvantis.yml
// where the base folder is LOCALAPPDATA, or on this platform XDG_CONFIG_HOME
// or $HOME/.config when LOCALAPPDATA is not set.
support::Result<std::string> DefaultConfigPath(const EnvLookup& env = ProcessEnvironment());

// A name joined to a folder with the platform's separator, and the folder
// part of a path ("." when there is none): files that live beside the agent
// file are found with these.
std::string JoinPath(std::string_view base, std::string_view name);
std::string ParentDir(const std::string& path);

// Creates the folder and any missing parents with `mode`.
support::Status MakeDirs(const std::string& dir, unsigned mode);
// Writes a new file (or replaces one) with `mode`, synced before it is
// closed; a failure removes it.
support::Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode);

support::Result<FileConfig> LoadFileConfig(const std::string& path);

// The file's text read into a record; errors read "parse config: ...".
support::Result<FileConfig> ParseFileConfig(const std::string& text);

// Null-safe: "config is nil" when there is no record.
support::Status ValidateFileConfig(const FileConfig* config);

// Writes the trimmed token atomically (temporary file, then rename), creating
// the folder with mode 0700 and the file with mode 0600. A failure leaves any
// existing file as it was.
support::Status SaveAuthtoken(const std::string& path, const std::string& token);

// The saved token trimmed, or empty text when there is none for any reason.
std::string AuthtokenFromFile(const EnvLookup& env = ProcessEnvironment());

// The YAML text SaveAuthtoken writes for a record.
support::Result<std::string> MarshalFileConfig(const FileConfig& config);

}  // namespace quorvantis::config
