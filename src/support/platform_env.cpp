/*
 * Reads an environment variable as UTF-8, through the wide-character environment on Windows and
 * getenv elsewhere.
 */
#include "support/platform_env.hpp"

#include "support/platform_utf16.hpp"

#include <cstdlib>

namespace quorvantis::support::platform {

#ifdef _WIN32

std::optional<std::string> EnvironmentValue(const char* name) {
  const wchar_t* value = _wgetenv(Wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return Utf8(value);
}

#else

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty yields an empty string, which differs from nothing.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#endif

}  // namespace quorvantis::support::platform
