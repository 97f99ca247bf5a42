#include "dataplane/serve_incoming.hpp"

namespace quorvantis::dataplane {

// Placeholder until the incoming stream service lands: fails honestly.
BackendStateReporter NewBackendStateReporter() {
  return [](const std::string&, const support::Error*) {};
}

boost::asio::awaitable<support::Status> StartDataPlaneServeIncoming(std::string, std::string,
                                                                    BackendStateReporter,
                                                                    std::string,
                                                                    config::RuntimeSettings) {
  co_return support::fail("data plane is not built yet");
}

}  // namespace quorvantis::dataplane
