#include "dataplane/reverse/quic_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/reverse/transport_start.hpp"
#include "dataplane/udp_batch.hpp"
#include "support/logger.hpp"
#include "support/task_group.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using support::Error;
using support::Result;
using support::Status;
using clock = QUICClientCore::clock;

namespace {

// The shortest wait of the expiry timer once the connection is open, and
// the longest an answer to the peer's packets waits for a datagram to ride
// with (see settle()).
constexpr auto kTimerFloor = std::chrono::milliseconds(1);
// Packets from the peer after which the answer goes out at once.
constexpr std::size_t kAnswerAfterPackets = 8;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

class Connection final : public QUICConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(udp::socket socket, std::unique_ptr<QUICClientCore> core)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        wake_(socket_.get_executor()),
        loops_(socket_.get_executor()),
        core_(std::move(core)) {}

  // Starts the loops and sends the first Initial.
  void start();
  // Waits until the handshake has completed or the connection has ended.
  asio::awaitable<Status> wait_handshake();

  Result<DatagramFate> SendDatagram(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<std::string>> ReceiveDatagram() override;
  Status Close() override;

 private:
  asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
  asio::awaitable<void> timer_loop(std::shared_ptr<Connection> self);
  asio::awaitable<void> wait_writable(std::shared_ptr<Connection> self);
  // Carries out what the core has ready after an input: its packets (more
  // asked for while the socket takes them), the timer, the waiters; once the
  // core has closed, the socket too.
  // `from_peer`: after that many packets from the peer, whose answer may wait.
  void settle(std::size_t from_peer = 0);
  // Sends the core's waiting packets; false when the socket refused one for
  // now (a wait for writability then resumes). Once closed, nothing waits:
  // a refused packet is lost. The error of the last send, if any, in `last`.
  bool send_waiting(boost::system::error_code& last);
  // Sets the timer for the core's expiry when that is earlier than the
  // time it is set for, or when it has fired.
  void arm_timer(clock::time_point now);
  void shut();
  void wake() { wake_.cancel(); }

  udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  support::TaskGroup loops_;  // read, timer and writability waits; shut() cancels them
  std::unique_ptr<QUICClientCore> core_;
  clock::time_point armed_{clock::time_point::min()};  // timer_'s time; min once it fired
  std::size_t unanswered_{0};                          // packets from the peer since our last one
  bool write_blocked_{false};
  bool open_{false};  // the handshake's end was told to the waiter
  bool shut_{false};
};

void Connection::start() {
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), read_loop(self), loops_.adapt(asio::detached));
  asio::co_spawn(socket_.get_executor(), timer_loop(self), loops_.adapt(asio::detached));
  settle();
}

bool Connection::send_waiting(boost::system::error_code& last) {
  const bool closed = core_->state() == QUICClientCore::State::closed;
  if (write_blocked_ && !closed) return false;
  for (auto packet = core_->next_packet(); !packet.empty(); packet = core_->next_packet()) {
    boost::system::error_code ec;
    socket_.send(asio::buffer(packet.data(), packet.size()), 0, ec);
    last = ec;
    if (would_block(ec) && !closed) {
      write_blocked_ = true;
      asio::co_spawn(socket_.get_executor(), wait_writable(shared_from_this()),
                     loops_.adapt(asio::detached));
      return false;
    }
    // Any other failure loses the packet; QUIC recovers.
    if (ec && !would_block(ec)) support::log_debug("quic: send: {}", ec.message());
    core_->packet_sent();
    unanswered_ = 0;
  }
  return true;
}

void Connection::settle(std::size_t from_peer) {
  if (shut_) return;
  const auto now = clock::now();
  // Once open, what packets from the peer ask for in answer (their
  // acknowledgement, which ngtcp2 sends after an eighth of the round trip
  // or after two packets) is not sent on its own at once: it goes with the
  // next datagram out, when the timer fires (kTimerFloor at the soonest,
  // far within the 26 ms acknowledgement delay announced to the peer), or
  // once kAnswerAfterPackets packets have come. On a path of a fraction of
  // a millisecond that saves a packet each way, and a wake-up, per datagram.
  unanswered_ += from_peer;
  const bool hold = from_peer > 0 && open_ && unanswered_ < kAnswerAfterPackets;
  boost::system::error_code last;
  for (bool handled_due = false; !hold; handled_due = true) {
    while (send_waiting(last) && core_->produce(now)) {
    }
    if (core_->state() == QUICClientCore::State::closed) break;
    // An expiry already due is handled here, once, not by arming the timer
    // for now: that would cost two timer updates and a wake-up.
    if (handled_due || write_blocked_ || core_->expiry() > now) break;
    core_->on_expiry(now);
  }
  if (core_->state() == QUICClientCore::State::closed) {
    shut();
    return;
  }
  arm_timer(now);
  const bool opened = !open_ && core_->state() == QUICClientCore::State::open;
  open_ = open_ || opened;
  if (opened || core_->datagrams_waiting() > 0) wake();
}

void Connection::arm_timer(clock::time_point now) {
  // While the socket refuses packets, an expiry already due waits for it
  // (the expiry is ngtcp2's wish to send); re-armed, it would fire at once,
  // again and again.
  const auto expiry = core_->expiry();
  auto wanted = !write_blocked_ || expiry > now ? expiry : clock::time_point::max();
  // Once open, no sooner than kTimerFloor (see settle()); the handshake's
  // packets are answered at once.
  if (open_ && wanted != clock::time_point::max() && wanted < now + kTimerFloor) {
    wanted = now + kTimerFloor;
  }
  // The expiry moves later with almost every packet (the idle time-out):
  // the timer stays where it is and, on firing early, is set again, so a
  // packet costs no timer update. Only an earlier expiry re-arms it.
  if (wanted < armed_ || armed_ <= now) {
    armed_ = wanted;
    timer_.expires_at(wanted);
  }
}

void Connection::shut() {
  if (shut_) return;
  shut_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  loops_.cancel();
  wake();
}

asio::awaitable<void> Connection::wait_writable(std::shared_ptr<Connection> self) {
  (void)self;
  auto [ec] =
      co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  write_blocked_ = false;
  if (shut_ || ec == asio::error::operation_aborted) co_return;
  settle();
}

// `self` keeps the connection alive while the loop runs. Where the system
// takes several datagrams in one call, a readiness wait and one batch cost
// a single call per wake-up; elsewhere each datagram is one receive.
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  (void)self;
  UDPReceiveBatch batch;
  while (!shut_) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if constexpr (UDPReceiveBatch::kOneCall) {
      auto [waited] =
          co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      ec = waited;
    } else {
      auto [received, size] =
          co_await socket_.async_receive(asio::buffer(batch.slot(0), UDPReceiveBatch::kSlotBytes),
                                         asio::as_tuple(asio::use_awaitable));
      ec = received;
      n = ec ? 0 : batch.keep_one(size);
    }
    if (shut_) break;
    std::size_t taken = n;
    for (;;) {
      if (UDPReceiveBatch::kOneCall && !ec) {
        n = batch.receive(socket_, ec);
        taken += n;
      }
      const auto now = clock::now();
      for (std::size_t i = 0; i < n; ++i) core_->on_packet(batch[i], now);
      // A full batch may have left more behind, taken before anything is
      // sent so that one packet acknowledges them all.
      if (!UDPReceiveBatch::kOneCall || n < UDPReceiveBatch::kSlots || ec) break;
    }
    // Spurious readiness, a packet cut short, or a refused packet (ICMP port
    // unreachable) is not fatal: the handshake time-out bounds how long an
    // absent relay is waited for.
    if (ec && !would_block(ec) && ec != asio::error::message_size &&
        ec != asio::error::connection_refused) {
      core_->fail(Error("quic: receive: " + ec.message(), ec));
    }
    settle(taken);
  }
}

asio::awaitable<void> Connection::timer_loop(std::shared_ptr<Connection> self) {
  (void)self;
  while (!shut_) {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (shut_) break;
    if (ec) continue;  // re-armed earlier meanwhile
    const auto now = clock::now();
    armed_ = clock::time_point::min();  // fired: whatever comes next is set
    // Fired before the core's expiry, which moved later: set again.
    if (core_->expiry() <= now) core_->on_expiry(now);
    // settle() re-arms the timer; a zero wait loops once more at most.
    settle();
  }
}

asio::awaitable<Status> Connection::wait_handshake() {
  while (core_->state() == QUICClientCore::State::handshaking) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (auto& end = core_->end_error()) co_return support::fail(*end);
  co_return Status{};
}

Result<DatagramFate> Connection::SendDatagram(std::span<const std::uint8_t> data) {
  auto sent = core_->send_datagram(data, clock::now());
  settle();
  return sent;
}

asio::awaitable<Result<std::string>> Connection::ReceiveDatagram() {
  auto self = shared_from_this();
  while (core_->datagrams_waiting() == 0 && core_->state() != QUICClientCore::State::closed) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return support::fail("context canceled",
                              support::make_error_code(support::Errc::canceled));
    }
  }
  if (auto datagram = core_->take_datagram()) co_return std::move(*datagram);
  co_return support::fail(*core_->end_error());
}

Status Connection::Close() {
  if (shut_) return {};
  Status result = core_->close(clock::now());
  // The closing packet leaves now or never: nothing waits once closed.
  boost::system::error_code last;
  send_waiting(last);
  if (result && last) result = support::fail("quic: close: " + last.message(), last);
  shut();
  return result;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<QUICConnection>>> DialQUIC(asio::any_io_executor executor,
                                                                  RelayAddress relay,
                                                                  QUICSettings settings) {
  // A packet the socket cannot take now is held by the core until the
  // socket is writable.
  auto opened = co_await open_relay_socket(executor, relay);
  if (!opened) co_return support::fail(std::move(opened.error()));
  const udp::endpoint remote = opened->remote;
  const udp::endpoint local = opened->local;

  auto trust = QUICTrust::FromEnvironment();
  if (!trust) co_return support::fail(std::move(trust.error()));
  auto core = QUICClientCore::Create(
      QUICCoreOptions{std::move(settings), relay.host, local, remote, std::move(*trust)},
      clock::now());
  if (!core) co_return support::fail(std::move(core.error()));
  auto conn = std::make_shared<Connection>(std::move(opened->socket), std::move(*core));
  conn->start();
  // The handshake time-out of ngtcp2 bounds this wait.
  if (auto ok = co_await conn->wait_handshake(); !ok)
    co_return support::fail(std::move(ok.error()));
  co_return std::shared_ptr<QUICConnection>(conn);
}

}  // namespace quorvantis::dataplane
