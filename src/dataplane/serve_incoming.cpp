#include "dataplane/serve_incoming.hpp"

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "dataplane/bridge.hpp"
#include "dataplane/descriptor_backoff.hpp"
#include "dataplane/incoming.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/serve_loop.hpp"
#include "dataplane/stream_tap.hpp"
#include "dataplane/ws_session.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/strings.hpp"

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
        support::print_out("⚠️  Backend unreachable for {} — start your backend\n",
                           support::EscapeControl(target));
      }
      unreachable = true;
    } else {
      if (unreachable)
        support::print_out("✅ Backend reachable for {}\n", support::EscapeControl(target));
      unreachable = false;
    }
  };
}

namespace {

StreamTapSource& tap_source() {
  thread_local StreamTapSource source;
  return source;
}

}  // namespace

void SetStreamTapSource(StreamTapSource source) { tap_source() = std::move(source); }
const StreamTapSource& stream_tap_source() { return tap_source(); }

namespace {

// A stream's backend connection once the stream is set up.
struct Connected {
  tcp::socket socket;
  std::string dst;
  std::unique_ptr<StreamTap> tap;
};

// Reads the preface, connects to the destination, answers the relay and
// passes on the bytes that came with the preface. A coroutine of its own, so
// that its locals are gone once the stream is set up and waits.
asio::awaitable<Status> set_up_stream(streammux::Stream& stream, StreamReader& reader,
                                      const BackendStateReporter& reporter,
                                      const DataPlaneTimings& timings,
                                      std::optional<Connected>& connected,
                                      metrics::TunnelMetrics* metrics) {
  auto dst = co_await readStreamDestination(reader, timings.preface_limit);
  if (!dst) co_return support::fail(std::move(dst.error()));
  const auto connecting = metrics::Clock::now();
  auto backend = co_await connect_backend(*dst, timings.connect_timeout);
  if (metrics != nullptr) {
    metrics->local_connect.observe(
        std::chrono::duration<double>(metrics::Clock::now() - connecting).count());
    if (!backend) {
      metrics::Increment(metrics->local_connect_failures,
                         metrics::ConnectFailureReason(backend.error()));
    }
  }
  if (!backend) {
    // Without a descriptor to spare the backend was never tried.
    if (reporter && !IsOutOfDescriptors(backend.error())) reporter(*dst, &backend.error());
    co_await writeSetupError(stream, backend.error());
    co_return support::fail(std::move(backend.error()));
  }
  connected.emplace(Connected{std::move(*backend), std::move(*dst), nullptr});
  if (reporter) reporter(connected->dst, nullptr);
  auto replied = co_await stream.write(asio::buffer(kSetupOK.data(), kSetupOK.size()));
  if (!replied) co_return support::fail(std::move(replied.error()));
  if (const StreamTapSource& taps = stream_tap_source()) {
    connected->tap = taps(metrics != nullptr ? std::string_view(metrics->id) : "", connected->dst);
    const asio::const_buffer early = reader.buffered_bytes();
    if (connected->tap) connected->tap->to_backend(std::span(&early, 1));
  }
  co_return co_await flushBufferedBytes(reader, connected->socket, connected->dst);
}

}  // namespace

// What an idle stream keeps is this frame, the bridge's and those of its two
// copy loops; set-up state lives in a frame of its own and is gone by then.
asio::awaitable<Status> serveIncomingStream(streammux::StreamPtr stream,
                                            BackendStateReporter reporter, DataPlaneTimings timings,
                                            metrics::TunnelMetrics* metrics) {
  // Cancelled with its session's service, the stream still closes in order.
  co_await asio::this_coro::throw_if_cancelled(false);
  Status result;
  {
    StreamReader reader(*stream);
    // The backend is closed at the end of this block, before the stream.
    std::optional<Connected> connected;
    result = co_await set_up_stream(*stream, reader, reporter, timings, connected, metrics);
    if (result) {
      result = co_await bridgeStreamAndBackend(*stream, reader, connected->socket, connected->dst,
                                               connected->tap.get(),
                                               metrics != nullptr ? &metrics->bytes : nullptr);
      // Closed here, not by the destructor, which would drop a linger of 0
      // set for a reset backend: its unread data must not keep it open.
      boost::system::error_code ignored;
      connected->socket.close(ignored);
    }
    if (connected && connected->tap) connected->tap->closed();
  }
  auto closed = co_await stream->close();
  (void)closed;  // a stream that already finished reports closed_pipe
  co_return result;
}

asio::awaitable<Status> ServeIncoming(std::string serverURL, std::string tunnelID,
                                      BackendStateReporter reporter, std::string dpAuthToken,
                                      config::RuntimeSettings settings, DataPlaneTimings timings) {
  // Cancellation (the end of the run) is answered by the loop, not by an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  metrics::TunnelMetrics& metrics = metrics::Global().tunnel(tunnelID);
  auto manager = NewManager(co_await asio::this_coro::executor, std::move(serverURL),
                            std::move(tunnelID), std::move(dpAuthToken), settings, timings);
  StreamService service{
      [reporter = std::move(reporter), timings, metrics = &metrics](streammux::StreamPtr stream) {
        return serveIncomingStream(std::move(stream), reporter, timings, metrics);
      },
      "incoming stream"};
  co_return co_await ServeStreams(std::move(manager), std::move(service), timings, metrics);
}

asio::awaitable<Status> StartDataPlaneServeIncoming(std::string serverURL, std::string tunnelID,
                                                    BackendStateReporter reporter,
                                                    std::string dpAuthToken,
                                                    config::RuntimeSettings settings) {
  co_return co_await ServeIncoming(std::move(serverURL), std::move(tunnelID), std::move(reporter),
                                   std::move(dpAuthToken), settings, DataPlaneTimings{});
}

}  // namespace quorvantis::dataplane
