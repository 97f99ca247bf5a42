/*
 * Looks variables up through the platform layer; GetEnvTrimmed() builds on GetEnv() and gives up
 * the difference between unset and blank.
 */
#include "support/env.hpp"

#include "support/platform_env.hpp"
#include "support/strings.hpp"

namespace quorvantis::support {

std::optional<std::string> GetEnv(const char* name) { return platform::EnvironmentValue(name); }

std::string GetEnvTrimmed(const char* name) {
  std::optional<std::string> value = GetEnv(name);
  return value ? TrimSpace(*value) : std::string();
}

}  // namespace quorvantis::support
