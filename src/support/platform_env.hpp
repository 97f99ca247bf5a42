#pragma once

#include <optional>
#include <string>

namespace quorvantis::support::platform {

// The value of environment variable `name` as UTF-8, or nothing when it is
// not set. Windows keeps the environment in UTF-16; its narrow copy is in the
// ANSI code page and would garble names outside ASCII.
std::optional<std::string> EnvironmentValue(const char* name);

// Sets a variable of this process's environment (UTF-8); false on failure.
bool SetEnvironmentValue(const std::string& name, const std::string& value);

}  // namespace quorvantis::support::platform
