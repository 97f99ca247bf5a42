#pragma once

// Checking the live data-plane session when silence is most likely: after
// the machine slept or the process was stopped, and after the network
// changed. Either makes Liveness probe the session (a ping that must be
// answered by a pong within a short limit) and cut a back-off wait short, so
// that a dead path is found in seconds rather than by the read deadline.
// Everything runs on the io thread; the decisions (WakeDetector, ProbeWindow)
// do no I/O and are stepped by tests with made-up clock readings.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "dataplane/settings.hpp"
#include "metrics/registry.hpp"
#include "net/websocket_dial.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"
#include "support/platform_clock.hpp"
#include "support/platform_netwatch.hpp"
#include "support/task_group.hpp"
#include "support/waiter.hpp"

namespace quorvantis::dataplane {

// Looks at the clocks once per tick of `period`: a tick that comes much later
// than due means the process was stopped (both clocks ran on), or the machine
// slept (only the total clock ran on).
class WakeDetector {
 public:
  WakeDetector(Duration period, Duration slack) : period_(period), slack_(slack) {}

  // True when more than `slack` went by unseen since the previous tick.
  bool on_tick(support::platform::WakeClocks now) {
    const auto last = std::exchange(last_, now);
    if (!last) return false;
    const Duration awake = now.awake - last->awake;
    const Duration asleep = (now.total - last->total) - awake;
    return awake > period_ + slack_ || asleep > slack_;
  }

 private:
  Duration period_;
  Duration slack_;
  std::optional<support::platform::WakeClocks> last_;
};

// One probe: answered when a pong came after the ping; unanswered when the
// limit passed without one while the session was reading. A session that
// holds back reading (its readers are slow) cannot see the pong, so that
// outcome proves nothing and the session is left alone.
class ProbeWindow {
 public:
  enum class Verdict { pending, answered, unanswered, undecided };

  ProbeWindow(net::Clock::time_point start, Duration limit, std::uint64_t pongs)
      : start_(start), deadline_(start + limit), pongs_(pongs) {}

  net::Clock::time_point start() const { return start_; }
  net::Clock::time_point deadline() const { return deadline_; }

  Verdict check(net::Clock::time_point now, std::uint64_t pongs, bool reading_held_back) const {
    if (pongs != pongs_) return Verdict::answered;
    if (now < deadline_) return Verdict::pending;
    return reading_held_back ? Verdict::undecided : Verdict::unanswered;
  }

 private:
  net::Clock::time_point start_;
  net::Clock::time_point deadline_;
  std::uint64_t pongs_;
};

// Pongs seen on one connection (counted by its pong handler), the probe
// waiting for the next one, and the oldest regular ping still unanswered:
// its pong, or any frame from the relay, is due within `pong_limit` (none:
// regular pings are not checked). Frames count too, so that a pong queued
// behind a busy download on a slow link does not end a working session.
struct LinkActivity {
  std::uint64_t pongs{0};
  support::Event pong_seen;  // set by each pong, for the probe that waits
  std::optional<Duration> pong_limit;
  std::optional<ProbeWindow> regular;
  std::function<std::uint64_t()> frames;  // frames received on the session
  // The tunnel's measurements, told when the relay was last heard from.
  metrics::TunnelMetrics* metrics{nullptr};

  // The round trip: when the latest ping still unanswered began to be
  // written, and when the last pong came.
  std::optional<net::Clock::time_point> ping_began;
  net::Clock::time_point last_pong{};

  std::uint64_t heard() const { return pongs + (frames ? frames() : 0); }
  void on_pong(net::Clock::time_point now) {
    ++pongs;
    last_pong = now;
    if (metrics != nullptr) metrics->last_heard = now;
    if (ping_began) observe_rtt(now - *std::exchange(ping_began, std::nullopt));
    pong_seen.set();
  }
  // A ping (regular or probe) whose write began at `began` is out; its pong
  // may have been read before the write's completion was seen.
  void on_ping_sent(net::Clock::time_point began) {
    if (last_pong >= began) {
      observe_rtt(last_pong - began);
    } else {
      ping_began = began;
    }
  }
  void on_ping_written(net::Clock::time_point now) {
    if (pong_limit && !regular) regular.emplace(now, *pong_limit, heard());
  }
  void observe_rtt(Duration rtt) const {
    if (metrics != nullptr) metrics->rtt.observe(std::chrono::duration<double>(rtt).count());
  }
};

class Liveness : public std::enable_shared_from_this<Liveness> {
 public:
  // Starts the tick and, when `timings.watch_network`, the network watch.
  static std::shared_ptr<Liveness> Start(const boost::asio::any_io_executor& executor,
                                         const DataPlaneTimings& timings);
  Liveness(const boost::asio::any_io_executor& executor, const DataPlaneTimings& timings);

  // The session to probe from now on.
  void watch(std::weak_ptr<streammux::Session> session, net::WebSocketConnPtr conn,
             std::shared_ptr<LinkActivity> activity);
  // Waits up to `duration`; a wake-up or stop() ends it early, and so does a
  // network change when `network_may_help` (the last dial failed short of
  // the relay: a relay that refused is not dialled sooner for a new route).
  boost::asio::awaitable<void> wait(Duration duration, bool network_may_help);
  // The Manager's dial under way, from dial_begun() to dial_ended():
  // dial_cut() returns once a suspicion (or stop()) says to give it up.
  void dial_begun();
  void dial_ended() { dial_started_.reset(); }
  boost::asio::awaitable<void> dial_cut();
  // Why a probe closed the watched session, once.
  std::optional<support::Error> take_probe_failure() { return std::exchange(probe_failure_, {}); }
  // Probes made so far (for tests and diagnostics).
  std::uint64_t probes() const { return probes_; }
  enum class Suspicion { network_change, wake_up };
  // Something may have cut the path: probe the live session, or end a wait
  // for the next dial (or the wait that follows the dial under way).
  void on_suspicion(Suspicion what);
  void stop();

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> probe();
  // A regular ping whose pong is overdue counts as an unanswered probe.
  boost::asio::awaitable<void> check_regular_ping();
  boost::asio::awaitable<void> fail_session(const std::shared_ptr<streammux::Session>& session,
                                            support::Error failure);
  void cut_wait(Suspicion what);
  bool cuts(Suspicion what) const { return what == Suspicion::wake_up || wait_network_may_help_; }

  DataPlaneTimings timings_;
  // Ends the tick loop's wait early: a suspicion to probe, or stop().
  support::Event alert_;
  // Ends a wait for the next dial early: a wake-up, a network change that
  // may help, or stop().
  support::Event cut_;
  // Ends the dial under way (begun at dial_started_) early.
  support::Event dial_cut_;
  std::optional<net::Clock::time_point> dial_started_;
  std::unique_ptr<support::platform::NetworkWatch> network_;
  std::weak_ptr<streammux::Session> session_;
  net::WebSocketConnPtr conn_;
  std::shared_ptr<LinkActivity> activity_;
  std::optional<support::Error> probe_failure_;
  bool suspicious_{false};
  // A suspicion while dialling, for the wait that may follow.
  std::optional<Suspicion> pending_cut_;
  bool wait_network_may_help_{false};
  bool probing_{false};
  bool waiting_{false};
  bool stopped_{false};
  std::uint64_t probes_{0};
  support::TaskGroup tasks_;  // the tick loop (and the probes it makes)
};

}  // namespace quorvantis::dataplane
