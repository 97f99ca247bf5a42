/*
 * Fills a buffer from the system's random generator, looping until each byte is supplied. On
 * failure the buffer may be partly filled and must not be used.
 */
#include "support/platform_random.hpp"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace quorvantis::support::platform {

bool SecureRandomBytes(void* out, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(out);
#ifdef _WIN32
  while (size > 0) {
    // The length parameter is a 32-bit ULONG, so larger sizes are served in chunks of at most 1
    // GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    at += chunk;
    size -= chunk;
  }
#else
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver less than requested, so just the received count is subtracted.
    at += got;
    size -= static_cast<std::size_t>(got);
  }
#endif
  return true;
}

}  // namespace quorvantis::support::platform
