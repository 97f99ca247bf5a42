/*
 * Supplies the tests with a table in place of the process environment and with files on disk that
 * vanish afterwards.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/platform.hpp"
#include "config/environment.hpp"
#include "config/parse.hpp"

namespace quorvantis::config::testing {

// An environment made of a table; unset variables are absent.
inline EnvLookup TableEnv(std::map<std::string, std::string> vars) {
  // The lookup owns its table, so it outlives the caller's map. A variable set to an empty string
  // is still present.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A fresh private folder, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() : path_(quorvantis::testing::MakeTempDir("qvcfg")) {}
  ~TempDir() {
    // The error code overloads keep the destructor from throwing. Owner rights are restored first,
    // since a folder without them could not be emptied.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Only builds the path, so it can also name something missing.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::string path = file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps line ends exact. The temporary stream closes here, so the content is
    // written out before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quorvantis::config::testing
