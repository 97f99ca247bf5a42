#include "dataplane/liveness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "support/logger.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

Liveness::Liveness(const asio::any_io_executor& executor, const DataPlaneTimings& timings)
    : timings_(timings), tasks_(executor) {}

std::shared_ptr<Liveness> Liveness::Start(const asio::any_io_executor& executor,
                                          const DataPlaneTimings& timings) {
  auto self = std::make_shared<Liveness>(executor, timings);
  if (timings.watch_network) {
    std::weak_ptr<Liveness> weak = self;
    self->network_ = support::platform::WatchNetworkChanges(executor, [weak] {
      if (auto live = weak.lock()) live->on_suspicion(Suspicion::network_change);
    });
    if (!self->network_) support::log_debug("data plane: no network change notifications");
  }
  // The loop holds the object until stop().
  asio::co_spawn(executor, self->run(), self->tasks_.adapt(asio::detached));
  return self;
}

void Liveness::watch(std::weak_ptr<streammux::Session> session, net::WebSocketConnPtr conn,
                     std::shared_ptr<LinkActivity> activity) {
  session_ = std::move(session);
  conn_ = std::move(conn);
  activity_ = std::move(activity);
  probe_failure_.reset();
  pending_cut_.reset();
}

asio::awaitable<void> Liveness::wait(Duration duration, bool network_may_help) {
  wait_network_may_help_ = network_may_help;
  const std::optional<Suspicion> pending = std::exchange(pending_cut_, std::nullopt);
  if (stopped_ || duration <= Duration::zero() || (pending && cuts(*pending))) co_return;
  waiting_ = true;
  cut_.reset();
  (void)co_await cut_.wait(net::Clock::now() + duration);
  waiting_ = false;
}

void Liveness::on_suspicion(Suspicion what) {
  if (stopped_) return;
  support::log_debug("data plane: {}: checking the connection",
                     what == Suspicion::wake_up ? "more time passed than waited (sleep or stop)"
                                                : "network change");
  auto session = session_.lock();
  if (session && !session->is_closed()) {
    suspicious_ = true;
    alert_.set();  // the loop probes at once
  } else {
    cut_wait(what);
  }
}

void Liveness::dial_begun() {
  dial_started_ = net::Clock::now();
  dial_cut_.reset();
}

asio::awaitable<void> Liveness::dial_cut() { (void)co_await dial_cut_.wait(); }

void Liveness::cut_wait(Suspicion what) {
  if (dial_started_ && net::Clock::now() - *dial_started_ >= timings_.dial_restart_after) {
    dial_cut_.set();
  } else if (!waiting_) {
    pending_cut_ = what;
  } else if (cuts(what)) {
    pending_cut_.reset();
    cut_.set();
  }
}

void Liveness::stop() {
  stopped_ = true;
  network_.reset();
  cut_.set();
  dial_cut_.set();
  alert_.set();
  tasks_.cancel();
}

asio::awaitable<void> Liveness::run() {
  auto self = shared_from_this();
  WakeDetector detector(timings_.wake_tick, timings_.wake_slack);
  auto read_clocks =
      timings_.wake_clocks ? timings_.wake_clocks : support::platform::ReadWakeClocks;
  (void)detector.on_tick(read_clocks());
  while (!stopped_) {
    if (!suspicious_) {
      alert_.reset();
      (void)co_await alert_.wait(net::Clock::now() + timings_.wake_tick);
      if (stopped_) break;
    }
    if (detector.on_tick(read_clocks())) {
      // The pong may be waiting unread after the gap: the probe decides.
      if (activity_) activity_->regular.reset();
      on_suspicion(Suspicion::wake_up);
    }
    if (std::exchange(suspicious_, false)) co_await probe();
    co_await check_regular_ping();
  }
}

asio::awaitable<void> Liveness::probe() {
  auto session = session_.lock();
  if (!session || session->is_closed() || !conn_ || !activity_ || probing_) co_return;
  probing_ = true;
  ++probes_;
  auto conn = conn_;
  auto activity = activity_;
  const ProbeWindow window(net::Clock::now(), timings_.probe_timeout, activity->pongs);
  std::optional<support::Error> failure;
  auto sent = co_await conn->write_ping({}, timings_.probe_timeout);
  if (sent) activity->on_ping_sent(window.start());
  // A ping of the ping loop already under way is answered by the same kind of pong.
  if (!sent && !sent.error().has(net::WsErrc::busy))
    failure = support::wrap("probe ping", sent.error());
  ProbeWindow::Verdict verdict = ProbeWindow::Verdict::pending;
  if (!failure) {
    while ((verdict =
                window.check(net::Clock::now(), activity->pongs, session->receive_held_back())) ==
               ProbeWindow::Verdict::pending &&
           !session->is_closed() && !stopped_) {
      activity->pong_seen.reset();
      (void)co_await activity->pong_seen.wait(window.deadline());
    }
    if (verdict == ProbeWindow::Verdict::unanswered) {
      failure = support::Error("no pong to a probe within the limit",
                               support::make_error_code(support::Errc::timeout));
    }
  }
  probing_ = false;
  if (!failure || session->is_closed() || stopped_) co_return;
  co_await fail_session(session, std::move(*failure));
}

asio::awaitable<void> Liveness::check_regular_ping() {
  if (!activity_ || !activity_->regular) co_return;
  auto session = session_.lock();
  if (!session || session->is_closed() || stopped_) co_return;
  const Duration limit = activity_->regular->deadline() - activity_->regular->start();
  switch (activity_->regular->check(net::Clock::now(), activity_->heard(),
                                    session->receive_held_back())) {
    case ProbeWindow::Verdict::pending:
      co_return;
    case ProbeWindow::Verdict::answered:
    case ProbeWindow::Verdict::undecided:  // held back: the pong may be unread
      activity_->regular.reset();
      co_return;
    case ProbeWindow::Verdict::unanswered:
      break;
  }
  activity_->regular.reset();
  // Data written during a silent cut waits for the kernel's retransmission
  // back-off, tens of seconds after a long cut; a new connection does not.
  co_await fail_session(session,
                        support::Error(fmt::format("no pong within {:.1f}s of a ping",
                                                   std::chrono::duration<double>(limit).count()),
                                       support::make_error_code(support::Errc::timeout)));
}

asio::awaitable<void> Liveness::fail_session(const std::shared_ptr<streammux::Session>& session,
                                             support::Error failure) {
  support::log_debug("data plane: probe failed: {}", failure.message());
  probe_failure_ = std::move(failure);
  (void)co_await session->close();
}

}  // namespace quorvantis::dataplane
