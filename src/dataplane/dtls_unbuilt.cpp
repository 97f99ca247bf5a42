#include "dataplane/dtls.hpp"

namespace quorvantis::dataplane {

// Stands in until the DTLS transport is built in.
boost::asio::awaitable<support::Status> StartDTLSDataPlaneUDP(std::string, std::string, std::string,
                                                              std::string, std::string,
                                                              std::string) {
  co_return support::fail("UDP over DTLS is not built into this client yet");
}

}  // namespace quorvantis::dataplane
