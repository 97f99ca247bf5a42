#include "dataplane/serve_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/bridge.hpp"
#include "dataplane/descriptor_backoff.hpp"
#include "support/logger.hpp"
#include "support/platform_memory.hpp"
#include "support/strings.hpp"
#include "support/task_group.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Status;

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

bool cancel_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Status> ServeStreams(std::unique_ptr<Manager> manager, StreamService service,
                                     DataPlaneTimings timings, metrics::TunnelMetrics& metrics) {
  auto executor = co_await asio::this_coro::executor;
  // Cancellation (the end of the run) is answered below, not by an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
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
    ++metrics.streams_total;
    ++metrics.streams_active;
    asio::co_spawn(executor, service.serve(std::move(*stream)),
                   streams.adapt([idle_release, fd_backoff, metrics = &metrics,
                                  name = service.name](std::exception_ptr failure, Status served) {
                     --metrics->streams_active;
                     if (!failure && !served && !IsBenignCopyError(served.error()) &&
                         !served.error().has(support::Errc::canceled)) {
                       const std::string error = support::EscapeControl(served.error().message());
                       support::logf({.tunnel_id = metrics->id, .error = error}, "{} error: {}",
                                     name, error);
                     }
                     fd_backoff->on_stream_end(served);
                     idle_release->stream_ended();
                   }));
    // The streams started before go on (their connects complete, their set-up
    // is freed) before the next accept: a burst accepted without a pause
    // holds many streams' set-up at once, and the heap keeps that peak
    // resident.
    co_await asio::post(executor, asio::use_awaitable);
  }
  // The streams go first, while their session can still carry their FIN.
  streams.cancel();
  co_await streams.wait_empty(timings.stop_grace);
  co_await manager->Close();
  co_return outcome;
}

}  // namespace quorvantis::dataplane
