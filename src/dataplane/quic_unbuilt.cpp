#include "dataplane/quic.hpp"

namespace quorvantis::dataplane {

// Stands in until the QUIC transport is built in.
boost::asio::awaitable<support::Status> StartQUICDataPlaneUDP(std::string, std::string, std::string,
                                                              std::string, std::string,
                                                              std::string) {
  co_return support::fail("UDP over QUIC is not built into this client yet");
}

}  // namespace quorvantis::dataplane
