#pragma once

#include <optional>
#include <string>

namespace quorvantis::support {

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

// The variable's value trimmed of surrounding white space; empty when the
// variable is unset or blank.
std::string GetEnvTrimmed(const char* name);

}  // namespace quorvantis::support
