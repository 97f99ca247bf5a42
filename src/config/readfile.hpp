#pragma once

#include <cstddef>
#include <string>

#include "support/error.hpp"

namespace quorvantis::config {

// Bound on what is read from a secret or configuration file, so that a path
// naming a device or an enormous file cannot stall start-up.
inline constexpr std::size_t kMaxRawSecretFileBytes = std::size_t{16} << 20;

// Reads the file whole, but stops after `limit` + 1 bytes: a result longer
// than `limit` means the file is larger than allowed. Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
support::Result<std::string> ReadFileCapped(const std::string& path, std::size_t limit);

}  // namespace quorvantis::config
