#include "support/platform_errors.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace quorvantis::support::platform {

#ifdef _WIN32

const std::error_category& ErrnoCategory() { return std::generic_category(); }
bool IsConnectionRefused(long socket_error) { return socket_error == WSAECONNREFUSED; }
bool IsResetWhileConnecting(int system_error) {
  return system_error == ERROR_NETNAME_DELETED || system_error == WSAECONNRESET;
}

#else

const std::error_category& ErrnoCategory() { return std::system_category(); }
bool IsConnectionRefused(long socket_error) { return socket_error == ECONNREFUSED; }
bool IsResetWhileConnecting(int) { return false; }

#endif

}  // namespace quorvantis::support::platform
