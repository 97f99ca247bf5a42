#include "dataplane/serve_incoming.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "dataplane/bridge.hpp"
#include "dataplane/incoming.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/ws_session.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using support::Status;

BackendStateReporter NewBackendStateReporter() {
  struct State {
    std::mutex mu;
    std::map<std::string, bool> unreachable;  // absent: reachable
  };
  auto state = std::make_shared<State>();
  return [state](const std::string& target, const support::Error* error) {
    // The lock is held while printing, so each change is printed once and
    // lines of concurrent streams never interleave.
    std::lock_guard lock(state->mu);
    bool& unreachable = state->unreachable[target];
    if (error != nullptr) {
      if (!unreachable) {
        support::print_out("⚠️  Backend unreachable for {} — start your backend\n", target);
      }
      unreachable = true;
    } else {
      if (unreachable) support::print_out("✅ Backend reachable for {}\n", target);
      unreachable = false;
    }
  };
}

namespace {

asio::awaitable<Status> serve_connected(streammux::Stream& stream, StreamReader& reader,
                                        const BackendStateReporter& reporter,
                                        const DataPlaneTimings& timings) {
  auto dst = co_await readStreamDestination(reader, timings.preface_limit);
  if (!dst) co_return support::fail(std::move(dst.error()));
  auto backend = co_await connectBackend(*dst, timings.connect_timeout);
  if (!backend) {
    if (reporter) reporter(*dst, &backend.error());
    co_await writeSetupError(stream, backend.error());
    co_return support::fail(std::move(backend.error()));
  }
  // The backend is closed when this returns, before the caller closes the stream.
  tcp::socket socket = std::move(*backend);
  if (reporter) reporter(*dst, nullptr);
  auto replied = co_await stream.write(asio::buffer(kSetupOK.data(), kSetupOK.size()));
  if (!replied) co_return support::fail(std::move(replied.error()));
  auto flushed = co_await flushBufferedBytes(reader, socket, *dst);
  if (!flushed) co_return flushed;
  co_return co_await bridgeStreamAndBackend(stream, reader, socket, *dst);
}

}  // namespace

asio::awaitable<Status> serveIncomingStream(streammux::StreamPtr stream,
                                            BackendStateReporter reporter,
                                            DataPlaneTimings timings) {
  Status result;
  {
    StreamReader reader(*stream);
    result = co_await serve_connected(*stream, reader, reporter, timings);
  }
  auto closed = co_await stream->close();
  (void)closed;  // a stream that already finished reports closed_pipe
  co_return result;
}

namespace {
// Streams being served on the io thread.
std::size_t& active_streams() {
  thread_local std::size_t count = 0;
  return count;
}
}  // namespace

asio::awaitable<Status> ServeIncoming(std::string serverURL, std::string tunnelID,
                                      BackendStateReporter reporter, std::string dpAuthToken,
                                      config::RuntimeSettings settings, DataPlaneTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  auto manager = NewManager(executor, std::move(serverURL), std::move(tunnelID),
                            std::move(dpAuthToken), settings, timings);
  asio::steady_timer pause(executor);
  for (;;) {
    auto session = co_await manager->EnsureSession();
    if (!session) {
      co_await manager->Close();
      co_return support::fail(std::move(session.error()));
    }
    auto stream = co_await (*session)->accept();
    if (!stream) {
      // A session whose link failed stays live until its keepalive closes
      // it; until then accepting fails at once, so pause between tries.
      pause.expires_after(timings.accept_retry);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(
        executor,
        [s = std::move(*stream), reporter, timings]() mutable -> asio::awaitable<void> {
          ++active_streams();
          auto served = co_await serveIncomingStream(std::move(s), reporter, timings);
          if (!served && !IsBenignCopyError(served.error())) {
            support::logf("incoming stream error: {}", served.error().message());
          }
          if (--active_streams() == 0) ReleaseIdleMemory();
        },
        asio::detached);
  }
}

asio::awaitable<Status> StartDataPlaneServeIncoming(std::string serverURL, std::string tunnelID,
                                                    BackendStateReporter reporter,
                                                    std::string dpAuthToken,
                                                    config::RuntimeSettings settings) {
  co_return co_await ServeIncoming(std::move(serverURL), std::move(tunnelID), std::move(reporter),
                                   std::move(dpAuthToken), settings, DataPlaneTimings{});
}

}  // namespace quorvantis::dataplane
