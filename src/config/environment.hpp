#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvantis::config {

// Looks up one environment variable; the process environment by default,
// a table in tests.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

EnvLookup ProcessEnvironment();

// The variable's value trimmed, or empty text when it is unset or blank.
std::string EnvTrimmed(const EnvLookup& env, const char* name);

}  // namespace quorvantis::config
