#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

// "op path: reason" for a failed file-system call, with the reason worded in
// lower case ("open /x: no such file or directory") and errno kept as the
// error's code so callers can test for std::errc values.
Error PathError(std::string_view op, std::string_view path, int errno_value);

// "op from to: reason" for a failed rename or link.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errno_value);

// The reason alone, in lower case ("no such file or directory").
std::string ErrnoText(int errno_value);

}  // namespace quorvantis::support
