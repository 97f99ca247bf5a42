#include "dataplane/serve_incoming.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "dataplane/bridge.hpp"
#include "dataplane/descriptor_backoff.hpp"
#include "dataplane/incoming.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/stream_tap.hpp"
#include "dataplane/ws_session.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/platform_memory.hpp"
#include "support/strings.hpp"
#include "support/task_group.hpp"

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

bool cancel_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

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

namespace {

// Gives memory back once no stream is served: the kept copy buffers at once,
// and free heap pages (malloc_trim) at most once a second, so that short
// connections coming and going do not pay for a trim each. A trim that falls
// within a second of the last one is made when that second is over, if
// nothing is served by then: the memory of the last burst is not kept for
// good just because the burst ended soon after an earlier one.
class IdleMemoryRelease : public std::enable_shared_from_this<IdleMemoryRelease> {
 public:
  explicit IdleMemoryRelease(const asio::any_io_executor& executor) : timer_(executor) {}

  void stream_started() { ++active_; }

  void stream_ended() {
    if (--active_ > 0) return;
    ReleaseCopyBuffers();
    const auto now = clock::now();
    if (last_trim_ == clock::time_point{} || now - last_trim_ >= kTrimInterval) {
      trim(now);
      return;
    }
    if (trim_pending_) return;
    trim_pending_ = true;
    timer_.expires_at(last_trim_ + kTrimInterval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->trim_pending_ = false;
      if (!ec && self->active_ == 0) self->trim(clock::now());
    });
  }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr auto kTrimInterval = std::chrono::seconds(1);

  void trim(clock::time_point now) {
    last_trim_ = now;
    support::platform::ReleaseFreeHeapPages();
  }

  asio::steady_timer timer_;
  std::size_t active_{0};
  clock::time_point last_trim_{};
  bool trim_pending_{false};
};

}  // namespace

asio::awaitable<Status> ServeIncoming(std::string serverURL, std::string tunnelID,
                                      BackendStateReporter reporter, std::string dpAuthToken,
                                      config::RuntimeSettings settings, DataPlaneTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  // Cancellation (the end of the run) is answered below, not by an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  metrics::TunnelMetrics* metrics = &metrics::Global().tunnel(tunnelID);
  auto manager = NewManager(executor, std::move(serverURL), std::move(tunnelID),
                            std::move(dpAuthToken), settings, timings);
  asio::steady_timer pause(executor);
  // Shared with the streams, which may end after this loop.
  auto idle_release = std::make_shared<IdleMemoryRelease>(executor);
  auto fd_backoff =
      std::make_shared<DescriptorBackoff>(timings.fd_pause_initial, timings.fd_pause_max);
  support::TaskGroup streams(executor);
  Status outcome;
  for (;;) {
    if (cancel_requested(co_await asio::this_coro::cancellation_state)) {
      outcome = support::fail(support::from_code(support::Errc::canceled));
      break;
    }
    auto session = co_await manager->EnsureSession();
    if (!session) {
      outcome = support::fail(std::move(session.error()));
      break;
    }
    const bool paused = co_await pause_accepting(pause, *fd_backoff);
    if (paused) continue;
    auto stream = co_await (*session)->accept();
    if (!stream) {
      // A session closes as soon as its transport fails, which wakes the
      // accept: the manager then dials at once. Only a failure that left the
      // session open (none is known) would come round again, so pause.
      if ((*session)->is_closed()) continue;
      pause.expires_after(timings.accept_retry);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The stream's coroutine is spawned as it is, with a plain completion
    // handler: a coroutine wrapper would keep one more frame per stream.
    idle_release->stream_started();
    ++metrics->streams_total;
    ++metrics->streams_active;
    asio::co_spawn(executor, serveIncomingStream(std::move(*stream), reporter, timings, metrics),
                   streams.adapt([idle_release, fd_backoff, metrics](std::exception_ptr failure,
                                                                     Status served) {
                     --metrics->streams_active;
                     if (!failure && !served && !IsBenignCopyError(served.error()) &&
                         !served.error().has(support::Errc::canceled)) {
                       const std::string error = support::EscapeControl(served.error().message());
                       support::logf({.tunnel_id = metrics->id, .error = error},
                                     "incoming stream error: {}", error);
                     }
                     fd_backoff->on_stream_end(served);
                     idle_release->stream_ended();
                   }));
  }
  // The streams go first, while their session can still carry their FIN.
  streams.cancel();
  co_await streams.wait_empty(timings.stop_grace);
  co_await manager->Close();
  co_return outcome;
}

asio::awaitable<Status> StartDataPlaneServeIncoming(std::string serverURL, std::string tunnelID,
                                                    BackendStateReporter reporter,
                                                    std::string dpAuthToken,
                                                    config::RuntimeSettings settings) {
  co_return co_await ServeIncoming(std::move(serverURL), std::move(tunnelID), std::move(reporter),
                                   std::move(dpAuthToken), settings, DataPlaneTimings{});
}

}  // namespace quorvantis::dataplane
