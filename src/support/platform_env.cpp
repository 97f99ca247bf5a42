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

bool SetEnvironmentValue(const std::string& name, const std::string& value) {
  return _wputenv_s(Wide(name).c_str(), Wide(value).c_str()) == 0;
}

#else

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetEnvironmentValue(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

#endif

}  // namespace quorvantis::support::platform
