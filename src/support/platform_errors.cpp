/*
 * Selects, per system, the error category that fits errno values and the number that means a
 * refused connection.
 */
#include "support/platform_errors.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace quorvantis::support::platform {

#ifdef _WIN32

// The generic category is defined over errno values, unlike the system category here.
const std::error_category& ErrnoCategory() { return std::generic_category(); }
bool IsConnectionRefused(long socket_error) { return socket_error == WSAECONNREFUSED; }

#else

const std::error_category& ErrnoCategory() { return std::system_category(); }
bool IsConnectionRefused(long socket_error) { return socket_error == ECONNREFUSED; }

#endif

}  // namespace quorvantis::support::platform
