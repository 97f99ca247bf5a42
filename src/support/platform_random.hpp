#pragma once

#include <cstddef>

namespace quorvantis::support::platform {

// Fills `out` with bytes from the operating system's secure generator
// (getrandom on Linux, BCryptGenRandom on Windows). False when the system
// refuses, which callers treat as an error rather than using weaker bytes.
bool SecureRandomBytes(void* out, std::size_t size);

}  // namespace quorvantis::support::platform
