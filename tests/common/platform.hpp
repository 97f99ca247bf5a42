#pragma once

// Process-level helpers for tests that run on Linux and, under wine, on
// Windows, where setenv and mkdtemp do not exist.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvantis::testing {

#ifdef _WIN32
inline std::wstring WideForTest(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return wide;
}
#endif

// `value` is UTF-8 on every system.
inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(WideForTest(name).c_str(), WideForTest(value).c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// Removes the variable. (Windows' C runtime cannot hold an empty value: on
// Windows SetEnv(name, "") also removes it.)
inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _wputenv_s(WideForTest(name).c_str(), L"");
#else
  ::unsetenv(name);
#endif
}

// A new folder under the system's temporary folder, only this user's on Linux.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
#ifdef _WIN32
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(random() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return path;
    if (ec) throw std::filesystem::filesystem_error("create temporary folder", path, ec);
  }
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  return ::mkdtemp(pattern.data());
#endif
}

// A folder from MakeTempDir, removed with its contents at the end.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside, as UTF-8 text (as the client's helpers take it).
  std::string utf8(const std::string& name) const {
    const std::u8string text = (path_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvantis::testing
