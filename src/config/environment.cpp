/*
 * Provides an EnvLookup that calls support::GetEnv anew for each name, and a helper that trims
 * whatever a lookup returns.
 */
#include "config/environment.hpp"

#include "support/env.hpp"
#include "support/strings.hpp"

namespace quorvantis::config {

EnvLookup ProcessEnvironment() {
  return [](const char* name) { return support::GetEnv(name); };
}

std::string EnvTrimmed(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  return value ? support::TrimSpace(*value) : std::string();
}

}  // namespace quorvantis::config
