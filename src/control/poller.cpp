#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/tunnel.hpp"
#include "control/watch.hpp"
#include "support/logger.hpp"
#include "support/strings.hpp"
#include "support/url_query.hpp"

namespace quorvantis::control {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Makes sure the polls have a positive time-out from a usable client. A missing client is replaced
// by one without a cookie jar; one with a zero or negative time-out is copied first, so the
// caller's own client keeps its setting.
net::HttpClient ensurePollClient(const std::optional<net::HttpClient>& client,
                                 const Settings& settings) {
  if (!client) return net::HttpClient{.jar = nullptr, .timeout = settings.poll_client_timeout};
  if (client->timeout.count() <= 0) {
    net::HttpClient copy = *client;
    copy.timeout = settings.poll_client_timeout;
    return copy;
  }
  return *client;
}

// A non-blank token wins over a cookie jar. Only the presence of the jar is tested, so an empty
// one still gives "session-cookie".
std::string detectAuthMode(const net::HttpClient& client, std::string_view bearer_token) {
  if (!support::TrimSpace(bearer_token).empty()) return "bearer";
  if (client.jar) return "session-cookie";
  return "unauthenticated";
}

// The top-level Status wins over the list. With an empty Status and tunnels "paused" and "active",
// the result is "paused", the first entry; an empty result means that the server named no status.
std::string tunnelStatusFromPayload(const v1::TunnelListResponse& payload) {
  if (!payload.Status.empty()) return payload.Status;
  if (!payload.Tunnels.empty()) return payload.Tunnels.front().Status;
  return "";
}

// The arguments are taken by value because the coroutine suspends in net::Do and must not depend
// on the caller's objects meanwhile.
asio::awaitable<PollResult> checkTunnelTerminalWithStatusImpl(net::HttpClient client,
                                                              std::string serverURL,
                                                              std::string tunnelID,
                                                              std::string bearer_token,
                                                              Settings settings) {
  // A positive client time-out also serves as the deadline. With the default settings a client
  // built by ensurePollClient gives 2 s here; the 5 s fallback is for a client passed in without a
  // time-out.
  const Duration deadline =
      client.timeout.count() > 0 ? client.timeout : settings.poll_deadline_fallback;
  // The id is escaped as a query value, as the deletion does; ordinary ids
  // are unchanged by it.
  net::HttpRequest request{.method = "GET",
                           .url = serverURL + "/api/tunnels?id=" + support::QueryEscape(tunnelID)};
  if (!support::TrimSpace(bearer_token).empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + bearer_token);
  }
  auto response = co_await net::Do(std::move(client), std::move(request), deadline);
  if (!response) co_return PollResult{};
  const int code = response->status;
  // Decided before the body is decoded, since a refusal need not carry a tunnel list.
  if (code == 401 || code == 403) {
    logDebug("{} from GET /api/tunnels → terminal (tunnel removed or access revoked)", code);
    co_return PollResult{.terminal = true, .status = "", .code = code};
  }
  auto payload = v1::Decode<v1::TunnelListResponse>(response->body);
  // An unreadable body says nothing about the tunnel, so the watch goes on. The code is still
  // handed back so that poll_once can count a 4xx or 5xx as a failure.
  if (!payload) co_return PollResult{.terminal = false, .status = "", .code = code};
  std::string status = tunnelStatusFromPayload(*payload);
  // Computed before the return statement, which moves `status` away.
  const bool terminal = !payload->Exists || status == "expired";
  co_return PollResult{.terminal = terminal, .status = std::move(status), .code = code};
}

// try_send does not wait. When an ack is already buffered the extra one is dropped, which does no
// harm because warnOnMissingAck needs just one.
void notifyAckReceived(AckSignal& ack) { ack.try_send(boost::system::error_code{}); }

// Zero or negative intervals are ignored. With the queue full the new value is dropped and the
// buffered one stands; the reader sends the same interval on each "subscribed", so nothing is lost
// there.
void updateFallbackInterval(IntervalQueue& queue, Duration interval) {
  if (interval.count() > 0) queue.try_send(boost::system::error_code{}, interval);
}

// The known statuses print fixed text. An unknown one is the server's own string and is escaped
// before it reaches the terminal.
void Watcher::printTunnelStatusChange(std::string_view status) {
  if (status == "active") {
    out_->Printf("✅ Tunnel status changed to active on server\n");
  } else if (status == "paused") {
    out_->Printf("⏸️ Tunnel status changed to paused on server\n");
  } else if (status == "not active") {
    out_->Printf("⚪ Tunnel status changed to not active on server\n");
  } else if (status == "expired") {
    // The end of the tunnel is reported by whoever ends the loop.
  } else {
    out_->Printf("📨 Tunnel status changed on server: {}\n", support::EscapeControl(status));
  }
}

asio::awaitable<bool> Watcher::poll_once(const net::HttpClient& client,
                                         const std::string& serverURL, const std::string& tunnelID,
                                         const std::string& bearer_token, LoopState& state) {
  PollResult result = co_await checkTunnelTerminalWithStatusImpl(client, serverURL, tunnelID,
                                                                 bearer_token, settings_);
  if (result.terminal) co_return true;
  if (!result.status.empty() && result.status != state.last_status) {
    printTunnelStatusChange(result.status);
    state.last_status = result.status;
  }
  if (result.code < 400) {
    state.failures = 0;
  } else {
    ++state.failures;
    if (state.failures >= 2) {
      const std::string id = support::EscapeControl(tunnelID);
      support::logf({.tunnel_id = id},
                    "[WARN] repeated poll failures tunnelID={} status={} (attempt {})", id,
                    result.code, state.failures);
    }
  }
  co_return false;
}

namespace {

// The next tick of a repeating timer after a poll: one interval on, or at
// once when ticks fell due meanwhile (the others are dropped).
Clock::time_point NextTick(Clock::time_point previous, Duration interval) {
  // With a 1 s interval and a poll due at 10 s, finishing at 10.3 s gives 11 s, so the polls' own
  // duration does not shift the rhythm. Finishing at 13.5 s gives 13.5 s: one poll at once instead
  // of a burst of three.
  const auto next = previous + interval;
  const auto now = Clock::now();
  return next < now ? now : next;
}

// Without a positive interval the timer would be due immediately after each poll and the loop
// would send requests without a pause.
Duration Positive(Duration interval, Duration fallback) {
  return interval.count() > 0 ? interval : fallback;
}

}  // namespace

// Runs until a poll finds the tunnel gone. It has no stop signal, so ending it sooner means
// cancelling the coroutine from outside. The first poll comes one interval after the start.
asio::awaitable<void> Watcher::RunFallbackLifecyclePoller(
    std::optional<net::HttpClient> client, std::string serverURL, std::string tunnelID,
    std::string bearer_token, std::function<void()> on_removed, Duration interval) {
  net::HttpClient poll_client = ensurePollClient(client, settings_);
  logDebug("fallback lifecycle poller: auth mode={} tunnelID={}",
           detectAuthMode(poll_client, bearer_token), tunnelID);
  interval = Positive(interval, settings_.watcher_initial_interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LoopState state;
  auto due = Clock::now() + interval;
  while (true) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    if (co_await poll_once(poll_client, serverURL, tunnelID, bearer_token, state)) break;
    due = NextTick(due, interval);
  }
  out_->Println("Tunnel was removed. Exiting.");
  // The callback may be empty, and is called after the message has been printed.
  if (on_removed) on_removed();
}

// Like the standalone poller, but `stop` can end it and `queue` can change its pace while it
// waits.
asio::awaitable<void> Watcher::fallback_loop(net::HttpClient client, std::string serverURL,
                                             std::string tunnelID, std::string bearer_token,
                                             Duration interval,
                                             std::shared_ptr<IntervalQueue> queue,
                                             net::StopSignalPtr stop) {
  logDebug("fallback tunnel watcher: auth mode={} tunnelID={}",
           detectAuthMode(client, bearer_token), tunnelID);
  interval = Positive(interval, settings_.watcher_initial_interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LoopState state;
  auto due = Clock::now() + interval;
  // The signal may have been closed while a poll was under way; this avoids arming another wait.
  while (!stop->closed()) {
    timer.expires_at(due);
    // The first wait to finish cancels the other two, so the timer is armed again on each pass
    // from `due`. The index follows the operands: 0 is the stop signal, 1 a new interval, 2 the
    // timer.
    auto event = co_await (stop->wait() || queue->async_receive(asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    if (event.index() == 0) co_return;
    if (event.index() == 1) {
      const Duration next = std::get<1>(event);
      // The new interval counts from now, not from the old due time. A poll due at 5 s moves to
      // 14.6 s when an interval of 10 s arrives at 4.6 s.
      if (next.count() > 0) {
        interval = next;
        due = Clock::now() + interval;
      }
      continue;
    }
    if (co_await poll_once(client, serverURL, tunnelID, bearer_token, state)) {
      out_->Println("Tunnel was removed. Exiting.");
      // Wakes ConnectWebSocketWithAuth, which then closes the connection. Nothing may be awaited
      // after this, because the closing cancels this task too.
      stop->close();
      co_return;
    }
    due = NextTick(due, interval);
  }
}

void Watcher::startFallbackTunnelWatcherWithAuth(boost::asio::any_io_executor executor,
                                                 std::optional<net::HttpClient> client,
                                                 std::string serverURL, std::string tunnelID,
                                                 std::string bearer_token, Duration initial,
                                                 std::shared_ptr<IntervalQueue> queue,
                                                 net::StopSignalPtr stop) {
  // The task runs on a copy of this watcher: it may outlive the caller. It
  // belongs to `stop`, whose closing cancels it.
  support::TaskGroup& owner = stop->tasks();
  // `owner` is fetched before this call because the capture moves `stop`. The arguments have no
  // set order of evaluation, so stop->tasks() written among them could meet an emptied pointer.
  asio::co_spawn(
      executor,
      [self = *this, poll_client = ensurePollClient(client, settings_),
       serverURL = std::move(serverURL), tunnelID = std::move(tunnelID),
       bearer_token = std::move(bearer_token), initial, queue = std::move(queue),
       stop = std::move(stop)]() mutable -> asio::awaitable<void> {
        co_await self.fallback_loop(std::move(poll_client), std::move(serverURL),
                                    std::move(tunnelID), std::move(bearer_token), initial,
                                    std::move(queue), std::move(stop));
      },
      owner.adapt(asio::detached));
}

asio::awaitable<void> RunFallbackLifecyclePoller(std::optional<net::HttpClient> client,
                                                 std::string serverURL, std::string tunnelID,
                                                 std::string bearer_token,
                                                 std::function<void()> on_removed,
                                                 Duration interval, Settings settings) {
  // The watcher lives in this frame and the member coroutine works on it, so the call has to be
  // awaited here and not handed back to the caller unawaited.
  Watcher watcher(StdOut(), settings);
  co_await watcher.RunFallbackLifecyclePoller(std::move(client), std::move(serverURL),
                                              std::move(tunnelID), std::move(bearer_token),
                                              std::move(on_removed), interval);
}

}  // namespace quorvantis::control
