#include "support/platform_socket.hpp"

#ifdef _WIN32
#include <mswsock.h>
#include <winsock2.h>
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#endif

namespace quorvantis::support::platform {

#ifdef _WIN32

void IgnoreUDPPortUnreachable(boost::asio::ip::udp::socket& socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  // Best effort: without it a gone peer ends the receive loop, as before.
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
           nullptr, nullptr);
}

#else

void IgnoreUDPPortUnreachable(boost::asio::ip::udp::socket&) {}

#endif

}  // namespace quorvantis::support::platform
