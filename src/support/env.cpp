#include "support/env.hpp"

#include <cstdlib>

#include "support/strings.hpp"

namespace quorvantis::support {

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetEnvTrimmed(const char* name) {
  std::optional<std::string> value = GetEnv(name);
  return value ? TrimSpace(*value) : std::string();
}

}  // namespace quorvantis::support
