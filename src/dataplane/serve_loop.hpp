#pragma once

// The accept loop of every stream service (TCP and HTTP, UDP expose-local):
// one loop, told how to serve each stream, so that what happens around the
// streams (descriptor back-off, the memory given back when idle, metrics,
// the failure line, the orderly end) is the same for every kind.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "dataplane/settings.hpp"
#include "dataplane/ws_session.hpp"
#include "metrics/registry.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Serves one accepted stream from preface to end; always closes the stream.
// Returns what the stream task would (the accept loop logs it).
using StreamHandler = std::function<boost::asio::awaitable<support::Status>(streammux::StreamPtr)>;

struct StreamService {
  StreamHandler serve;
  // Opens a failed stream's log line: "<name> error: <error>".
  std::string_view name;
};

// Asks `manager` for a live session, accepts its streams and serves each
// with `service` as a task of its own, until the manager can give no
// session (its error is returned) or the caller is cancelled (canceled).
// Then cancels the streams, waits for them (`timings.stop_grace`) while
// their session can still carry their FIN, and closes the manager. A
// stream's failure other than an ordinary end is logged, its text escaped;
// accepting pauses while streams find no descriptor left; once no stream is
// served, the copy buffers and free heap pages are given back. `metrics`
// counts the streams.
boost::asio::awaitable<support::Status> ServeStreams(std::unique_ptr<Manager> manager,
                                                     StreamService service,
                                                     DataPlaneTimings timings,
                                                     metrics::TunnelMetrics& metrics);

}  // namespace quorvantis::dataplane
