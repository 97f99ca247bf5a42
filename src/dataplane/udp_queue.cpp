#include "dataplane/udp_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "dataplane/udp_packet.hpp"
#include "dataplane/udp_socket.hpp"
#include "support/logger.hpp"
#include "support/waiter.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using support::Status;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kSpareBuffers = 16;
constexpr std::size_t kSpareCapacity = 2048;
// Datagrams taken from the socket without waiting before the sink is served.
constexpr int kReceiveBatch = 64;

}  // namespace

bool DatagramQueue::offer(std::span<const std::uint8_t> data, const Endpoint& from,
                          clock::time_point now) {
  if (bytes_ + data.size() > limits_.max_bytes ||
      (!queue_.empty() && now - queue_.front().arrived > limits_.max_delay)) {
    ++dropped_full_;
    return false;
  }
  std::vector<std::uint8_t> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer.assign(data.begin(), data.end());
  queue_.push_back(Datagram{std::move(buffer), from, now});
  bytes_ += data.size();
  return true;
}

DatagramQueue::Datagram* DatagramQueue::front(clock::time_point now) {
  while (!queue_.empty() && now - queue_.front().arrived > limits_.max_delay) {
    ++dropped_stale_;
    drop_front();
  }
  return queue_.empty() ? nullptr : &queue_.front();
}

void DatagramQueue::pop() {
  if (!queue_.empty()) drop_front();
}

void DatagramQueue::drop_front() {
  Datagram& first = queue_.front();
  bytes_ -= first.data.size();
  if (spare_.size() < kSpareBuffers && first.data.capacity() <= kSpareCapacity) {
    spare_.push_back(std::move(first.data));
  }
  queue_.pop_front();
}

namespace {

// One debug line per interval at most, with the drops since the last one.
class DropLog {
 public:
  DropLog(const std::string& name, std::chrono::steady_clock::duration interval)
      : name_(name), interval_(interval) {}

  void note(const DatagramQueue& queue, std::chrono::steady_clock::time_point now) {
    const std::uint64_t total = queue.dropped_full() + queue.dropped_stale();
    if (total == logged_ || now - last_ < interval_) return;
    const auto& limits = queue.limits();
    support::log_debug(
        "{}: dropped {} datagrams that could not be sent within {} bytes or {} ms of waiting "
        "({} in all: {} on arrival, {} too late)",
        name_, total - logged_, limits.max_bytes,
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.max_delay).count(), total,
        queue.dropped_full(), queue.dropped_stale());
    logged_ = total;
    last_ = now;
  }

 private:
  const std::string& name_;
  std::chrono::steady_clock::duration interval_;
  std::uint64_t logged_{0};
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

asio::awaitable<Status> pump_udp(udp::socket& socket, QueuedSink sink, UDPPumpOptions options) {
  using clock = DatagramQueue::clock;
  if (!options.receive_error) {
    options.receive_error = [&socket](const boost::system::error_code& ec) {
      boost::system::error_code none;
      udp::endpoint named = socket.remote_endpoint(none);
      if (none) named = socket.local_endpoint(none);
      return udp_error("read", named, ec);
    };
  }
  if (options.sink_never_waits) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPacketPayload);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(
          asio::buffer(buffer.get(), kMaxPacketPayload), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return support::fail(options.receive_error(ec));
      if (n == 0 && options.skip_empty) continue;
      if (options.on_receive) options.on_receive(from);
      auto sent = co_await sink(std::span<const std::uint8_t>(buffer.get(), n), from);
      if (!sent) co_return sent;
      if (options.counters != nullptr) ++options.counters->out;
    }
  }
  DatagramQueue queue(options.limits);
  DropLog log(options.name, options.limits.log_interval);
  support::Event ready;  // set when the queue has something for a parked sender
  bool sender_parked = false;

  auto receiver = [&]() -> asio::awaitable<Status> {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPacketPayload);
    const asio::mutable_buffer space(buffer.get(), kMaxPacketPayload);
    udp::endpoint from;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);  // for the drain below; waits stay asynchronous
    for (;;) {
      auto [waited, n] =
          co_await socket.async_receive_from(space, from, asio::as_tuple(asio::use_awaitable));
      if (waited) co_return support::fail(options.receive_error(waited));
      // While the sender is busy, what else the socket holds goes into the
      // queue now, so that it waits there, within the limits, rather than
      // in the socket buffer. An idle sender takes this one at once: no
      // extra receive that would find nothing.
      const bool drain = !sender_parked;
      for (int taken = 1;; ++taken) {
        if (n > 0 || !options.skip_empty) {
          if (options.on_receive) options.on_receive(from);
          if (!queue.offer(std::span<const std::uint8_t>(buffer.get(), n), from, clock::now()) &&
              options.counters != nullptr) {
            metrics::Increment(options.counters->drops, "queue_full");
          }
        }
        if (!drain || taken == kReceiveBatch) break;
        n = socket.receive_from(space, from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) co_return support::fail(options.receive_error(ec));
      }
      log.note(queue, clock::now());
      if (sender_parked && !queue.empty()) ready.set();
    }
  };

  auto sender = [&]() -> asio::awaitable<Status> {
    // Parked in this frame: a wait costs no coroutine frame of its own.
    support::Waiter parked(co_await asio::this_coro::executor);
    std::uint64_t counted_late = 0;
    for (;;) {
      DatagramQueue::Datagram* next = queue.front(clock::now());
      if (const std::uint64_t late = queue.dropped_stale();
          options.counters != nullptr && late != counted_late) {
        metrics::Increment(options.counters->drops, "queue_late", late - counted_late);
        counted_late = late;
      }
      if (next == nullptr) {
        log.note(queue, clock::now());
        sender_parked = true;
        ready.reset();
        co_await ready.async_wait(parked, asio::use_awaitable);
        sender_parked = false;
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          co_return support::fail(support::from_code(support::Errc::canceled));
        }
        continue;
      }
      auto sent = co_await sink(std::span<const std::uint8_t>(next->data), next->from);
      queue.pop();
      if (!sent) co_return sent;
      if (options.counters != nullptr) ++options.counters->out;
    }
  };

  auto first = co_await (receiver() || sender());
  co_return std::visit([](Status& s) { return std::move(s); }, first);
}

}  // namespace quorvantis::dataplane
