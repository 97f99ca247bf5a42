#include "dataplane/reverse/quic_conn.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/reverse/transport_start.hpp"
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
  void settle();
  // Sends the core's waiting packets; false when the socket refused one for
  // now (a wait for writability then resumes). Once closed, nothing waits:
  // a refused packet is lost. The error of the last send, if any, in `last`.
  bool send_waiting(boost::system::error_code& last);
  void shut();
  void wake() { wake_.cancel(); }

  udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  support::TaskGroup loops_;  // read, timer and writability waits; shut() cancels them
  std::unique_ptr<QUICClientCore> core_;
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
  }
  return true;
}

void Connection::settle() {
  if (shut_) return;
  const auto now = clock::now();
  boost::system::error_code last;
  while (send_waiting(last) && core_->produce(now)) {
  }
  if (core_->state() == QUICClientCore::State::closed) {
    shut();
    return;
  }
  // While the socket refuses packets, an expiry already due waits for it
  // (the expiry is ngtcp2's wish to send); re-armed, it would fire at once,
  // again and again.
  const auto expiry = core_->expiry();
  if (!write_blocked_ || expiry > now) {
    timer_.expires_at(expiry);
  } else {
    timer_.expires_at(clock::time_point::max());
  }
  const bool opened = !open_ && core_->state() == QUICClientCore::State::open;
  open_ = open_ || opened;
  if (opened || core_->datagrams_waiting() > 0) wake();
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

// `self` keeps the connection alive while the loop runs.
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  (void)self;
  std::array<std::uint8_t, 65536> buffer;
  while (!shut_) {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (shut_) break;
    if (ec) {
      // A refused packet (ICMP port unreachable) is not fatal: the handshake
      // time-out bounds how long an absent relay is waited for.
      if (ec == asio::error::connection_refused) continue;
      core_->fail(Error("quic: receive: " + ec.message(), ec));
    } else {
      core_->on_packet({buffer.data(), n}, clock::now());
    }
    settle();
  }
}

asio::awaitable<void> Connection::timer_loop(std::shared_ptr<Connection> self) {
  (void)self;
  while (!shut_) {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (shut_) break;
    if (ec) continue;  // re-armed meanwhile
    core_->on_expiry(clock::now());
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
