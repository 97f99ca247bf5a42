#pragma once

#include <system_error>

namespace quorvantis::support::platform {

// The category whose messages match errno values. On Windows the system
// category holds Win32 error numbers, which differ from the C runtime's errno.
const std::error_category& ErrnoCategory();

// Whether a socket error number reported by a library (curl's OS error, for
// one) means the peer refused the connection: ECONNREFUSED on POSIX,
// WSAECONNREFUSED on Windows.
bool IsConnectionRefused(long socket_error);

// Whether a connect that failed with this system error number (Asio's
// system category) means that the peer accepted the connection and reset it
// at once: Windows reports that as the connect's own failure
// (ERROR_NETNAME_DELETED, WSAECONNRESET), where Linux completes the connect
// and the reset reaches the first read or write. Never on Linux.
bool IsResetWhileConnecting(int system_error);

}  // namespace quorvantis::support::platform
