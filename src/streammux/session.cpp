#include "streammux/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

#include "streammux/frame.hpp"
#include "streammux/rx_queue.hpp"
#include "streammux/send_scheduler.hpp"
#include "streammux/testing.hpp"
#include "streammux/waiter.hpp"
#include "support/logger.hpp"

namespace quorvantis::streammux {

namespace asio = boost::asio;
using support::Errc;
using support::Error;
using support::Result;
using support::Status;

// Results of co_await are kept in named locals before they are tested:
// g++ 12 miscompiles co_await inside conditions and short-circuit operators.

namespace detail {
namespace {

constexpr std::size_t kAcceptQueueLimit = 1024;
constexpr std::size_t kSendQueueLimit = 1024;
// The transport refuses larger read requests.
constexpr std::size_t kReadChunk = 65536;
// Opening refuses once the counter reaches this (the last odd id is 4294967295).
constexpr std::uint32_t kLastIdBase = 4294967294u;

std::unexpected<Error> closed_pipe() {
  return support::fail(support::from_code(Errc::closed_pipe));
}
std::unexpected<Error> end_of_stream() {
  return support::fail(support::from_code(Errc::end_of_stream));
}
std::unexpected<Error> canceled() { return support::fail(support::from_code(Errc::canceled)); }

// The session's loops end by exception when they are cancelled while the
// transport is busy; that is how a session closes. Anything else is not
// expected and is logged, at debug level, instead of vanishing. Called from a
// catch block.
void log_loop_exception(const char* loop) noexcept {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    support::log_debug("streammux: {} loop ended by an exception: {}", loop, e.what());
  } catch (const std::exception& e) {
    support::log_debug("streammux: {} loop ended by an exception: {}", loop, e.what());
  } catch (...) {
    support::log_debug("streammux: {} loop ended by an unknown exception", loop);
  }
}
std::unexpected<Error> timed_out() { return support::fail(support::from_code(Errc::timeout)); }

// True when the calling coroutine has been asked to stop. Checked before
// parking, so that a cancelled caller gets an error value instead of the
// exception Asio raises for an operation started after cancellation.
bool cancel_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

class SessionCore;

// A task waiting for the result of one queued frame.
class FrameWaiter final : public Waiter {
 public:
  FrameWaiter(const asio::any_io_executor& executor, SendScheduler& scheduler, OutFrame& frame)
      : Waiter(executor), scheduler_(scheduler), frame_(&frame) {
    frame.waiter = this;
  }
  ~FrameWaiter() override { detach(); }

  // Called by the sender (or the session's shutdown) once the frame is done.
  void finish(Result<std::size_t> result) {
    frame_ = nullptr;
    result_.emplace(std::move(result));
    wake();
  }
  Result<std::size_t> take_result() { return std::move(*result_); }

 protected:
  bool abort_wait() noexcept override {
    if (frame_ != nullptr && frame_->in_flight) return false;  // its buffers are being written
    detach();
    return true;
  }

 private:
  // Stops waiting for the frame. A frame borrowed from the task is taken off
  // the queue; a frame the queue owns (FIN) still goes out, unobserved.
  void detach() noexcept {
    if (frame_ == nullptr) return;
    frame_->waiter = nullptr;
    if (!frame_->owned) scheduler_.withdraw(*frame_);
    frame_ = nullptr;
  }

  SendScheduler& scheduler_;
  OutFrame* frame_;
  std::optional<Result<std::size_t>> result_;
};

// A reader parked on an empty stream; data arriving meanwhile is copied
// straight into its buffer.
class ReadWaiter final : public Waiter {
 public:
  ReadWaiter(const asio::any_io_executor& executor, asio::mutable_buffer buffer)
      : Waiter(executor), buffer_(buffer) {}
  asio::mutable_buffer buffer_;
  std::size_t filled_{0};
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<SessionCore> core, std::uint32_t id)
      : core_(std::move(core)), id_(id) {}
  ~StreamImpl() override;

  std::uint32_t id() const override { return id_; }
  asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<Result<std::size_t>> read_buffers(std::span<asio::const_buffer> out) override;
  void consume(std::size_t n) override;
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer data) override;
  // Views of the queued bytes into `out`; returns their count.
  std::size_t view_queued(std::span<asio::const_buffer> out);
  asio::awaitable<Status> close_write() override;
  asio::awaitable<Status> close() override;

  // Payload of a PSH frame: to a parked reader if there is one, else queued.
  void deliver(std::span<const std::uint8_t> data);
  void on_peer_fin();

 private:
  friend class SessionCore;

  std::shared_ptr<SessionCore> core_;
  std::uint32_t id_;
  bool in_table_{false};
  bool read_finished_{false};  // the peer's FIN arrived
  bool write_closed_{false};   // our FIN was sent or decided
  bool dead_{false};           // closed, finished, or the session closed
  bool viewed_{false};         // views of rx_ are out: clearing waits for consume()
  bool clear_on_consume_{false};
  RxQueue rx_;
  WaitList readers_;
  SendQueue send_queue_;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(std::unique_ptr<ByteStream> transport, const Config& config)
      : transport_(std::move(transport)),
        executor_(transport_->get_executor()),
        config_(config),
        version_(static_cast<std::uint8_t>(config.Version)),
        budget_(config.MaxReceiveBuffer),
        pool_(BlockPool::blocks_for(static_cast<std::size_t>(config.MaxReceiveBuffer))),
        recv_waiter_(executor_),
        sender_idle_(executor_),
        keepalive_timer_(executor_),
        nop_frame_(FrameHeader{version_, static_cast<std::uint8_t>(Command::NOP), 0, 0}, nullptr,
                   0) {}

  ~SessionCore() {
    // Only frames owned by the queue can be left (nobody else holds the core).
    scheduler_.drain([](OutFrame& frame) {
      if (frame.owned) delete &frame;
    });
  }

  void start() {
    auto self = shared_from_this();
    recv_running_ = true;
    asio::co_spawn(executor_, receive_loop(self),
                   asio::bind_cancellation_slot(recv_cancel_.slot(), asio::detached));
    asio::co_spawn(executor_, send_loop(self), asio::detached);
    if (!config_.KeepAliveDisabled) asio::co_spawn(executor_, keepalive_loop(self), asio::detached);
  }

  // ---- session operations -------------------------------------------------

  asio::awaitable<Result<StreamPtr>> accept() {
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return closed_pipe();
      if (!accept_queue_.empty()) {
        std::unique_ptr<StreamImpl> stream = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        recv_waiter_.wake();  // the receiver may wait for room in the queue
        co_return StreamPtr(std::move(stream));
      }
      if (read_error_) co_return support::fail(*read_error_);
      if (protocol_error_) co_return support::fail(*protocol_error_);
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      const bool cancelled = cancel_requested(state);
      if (cancelled) co_return canceled();
      Waiter waiter(executor_);
      accept_waiters_.push_back(waiter);
      co_await waiter.async_park(asio::use_awaitable);
      if (!waiter.woken()) co_return canceled();
    }
  }

  asio::awaitable<Result<StreamPtr>> open() {
    auto self = shared_from_this();
    if (closed_) co_return closed_pipe();
    if (ids_exhausted_ || next_id_ >= kLastIdBase) {
      ids_exhausted_ = true;
      co_return support::fail("stream id overflows, should start a new connection");
    }
    next_id_ += 2;
    const std::uint32_t id = next_id_;
    auto stream = std::make_unique<StreamImpl>(self, id);
    OutFrame syn(FrameHeader{version_, static_cast<std::uint8_t>(Command::SYN), 0, id}, nullptr, 0);
    auto sent = co_await send_frame(stream->send_queue_, syn, nullptr, control_deadline());
    std::optional<Error> error;
    if (!sent) {
      error = std::move(sent.error());
    } else if (read_error_) {
      error = *read_error_;
    } else if (write_error_) {
      error = *write_error_;
    } else if (closed_) {
      error = support::from_code(Errc::closed_pipe);
    }
    if (error) {
      // Never opened: its destruction must not send a FIN.
      stream->dead_ = true;
      stream->write_closed_ = true;
      co_return support::fail(std::move(*error));
    }
    if (auto it = table_.find(id); it != table_.end()) it->second->in_table_ = false;
    table_[id] = stream.get();
    stream->in_table_ = true;
    co_return StreamPtr(std::move(stream));
  }

  asio::awaitable<Status> close() {
    if (closed_) co_return closed_pipe();
    auto self = shared_from_this();
    begin_close();
    Status status = co_await transport_->close();
    stop_receiver();
    co_return status;
  }

  // Close without a caller to wait for it (the session handle went away).
  void close_in_background() {
    if (closed_) return;
    begin_close();
    asio::co_spawn(
        executor_,
        [](std::shared_ptr<SessionCore> self) -> asio::awaitable<void> {
          (void)co_await self->transport_->close();
          self->stop_receiver();
        }(shared_from_this()),
        asio::detached);
  }

  bool closed() const noexcept { return closed_; }
  std::size_t stream_count() const noexcept { return table_.size(); }
  void set_next_id(std::uint32_t value) noexcept { next_id_ = value; }

  // ---- used by streams ----------------------------------------------------

  const asio::any_io_executor& executor() const noexcept { return executor_; }
  std::uint8_t version() const noexcept { return version_; }
  std::size_t max_frame() const noexcept { return static_cast<std::size_t>(config_.MaxFrameSize); }
  BlockPool& pool() noexcept { return pool_; }
  const BlockPool& pool() const noexcept { return pool_; }
  const std::optional<Error>& read_error() const noexcept { return read_error_; }
  const std::optional<Error>& protocol_error() const noexcept { return protocol_error_; }

  Waiter::clock::time_point control_deadline() const {
    const auto now = Waiter::clock::now();
    const auto limit =
        std::chrono::duration_cast<Waiter::clock::duration>(config_.ControlFrameTimeout);
    if (limit > Waiter::clock::time_point::max() - now) return Waiter::clock::time_point::max();
    return now + limit;
  }

  // Queues `frame` on `queue` and waits for its result: the count of payload
  // bytes written, or an error. `owned`, when given, is `frame` itself, handed
  // to the queue so that it still goes out if the caller stops waiting.
  asio::awaitable<Result<std::size_t>> send_frame(SendQueue& queue, OutFrame& frame,
                                                  std::unique_ptr<OutFrame> owned,
                                                  Waiter::clock::time_point deadline,
                                                  bool* sent_directly = nullptr) {
    if (sent_directly != nullptr) *sent_directly = false;
    if (closed_) co_return closed_pipe();
    if (write_error_) co_return support::fail(*write_error_);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (cancelled) co_return canceled();
    if (scheduler_.size() >= kSendQueueLimit) {
      Waiter room(executor_);
      while (scheduler_.size() >= kSendQueueLimit) {
        space_waiters_.push_back(room);
        co_await room.async_park(asio::use_awaitable, deadline);
        if (room.outcome() == Waiter::Outcome::timed_out) co_return timed_out();
        if (room.outcome() == Waiter::Outcome::cancelled) co_return canceled();
        if (closed_) co_return closed_pipe();
        if (write_error_) co_return support::fail(*write_error_);
      }
    }
    // A caller that can be cancelled queues its frame: a frame taken by the
    // sender is written whole even if its writer stops waiting, which a
    // direct write cut short by the cancellation could not promise.
    if (!owned && !transport_writing_ && scheduler_.empty() &&
        deadline == Waiter::clock::time_point::max() && !state.slot().is_connected()) {
      if (sent_directly != nullptr) *sent_directly = true;
      co_return co_await write_directly(frame);
    }
    if (owned) {
      owned->owned = true;
      (void)owned.release();
    }
    FrameWaiter waiter(executor_, scheduler_, frame);
    scheduler_.push(queue, frame);
    sender_idle_.wake();
    co_await waiter.async_park(asio::use_awaitable, deadline);
    switch (waiter.outcome()) {
      case Waiter::Outcome::woken:
        co_return waiter.take_result();
      case Waiter::Outcome::timed_out:
        co_return timed_out();
      default:
        co_return canceled();
    }
  }

  // With nothing queued and the transport idle, the writer sends its frame
  // itself: the frame would be the sender's next one anyway, and handing it
  // over costs two trips through the scheduler (waking the sender, then
  // waking the writer with the result). The sender stays off the transport
  // meanwhile, and is woken afterwards for whatever was queued in between.
  asio::awaitable<Result<std::size_t>> write_directly(OutFrame& frame) {
    transport_writing_ = true;
    struct Release {
      SessionCore& core;
      ~Release() {
        core.transport_writing_ = false;
        if (!core.scheduler_.empty()) core.sender_idle_.wake();
      }
    } release{*this};
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(frame.header),
                                                    asio::buffer(frame.payload, frame.size)};
    auto written = co_await transport_->write(
        std::span<const asio::const_buffer>(buffers.data(), frame.size > 0 ? 2 : 1));
    if (!written) {
      record_write_error(written.error());
      co_return support::fail(std::move(written.error()));
    }
    co_return *written >= kHeaderSize ? *written - kHeaderSize : 0;
  }

  asio::awaitable<Status> send_fin(StreamImpl& stream) {
    auto frame = std::make_unique<OutFrame>(
        FrameHeader{version_, static_cast<std::uint8_t>(Command::FIN), 0, stream.id_}, nullptr, 0);
    OutFrame& ref = *frame;
    auto sent = co_await send_frame(stream.send_queue_, ref, std::move(frame), control_deadline());
    if (!sent) co_return support::fail(std::move(sent.error()));
    co_return Status{};
  }

  void remove(StreamImpl& stream) noexcept {
    if (!stream.in_table_) return;
    if (auto it = table_.find(stream.id_); it != table_.end() && it->second == &stream) {
      table_.erase(it);
    }
    stream.in_table_ = false;
    if (rx_target_ == &stream) rx_target_ = nullptr;
  }

  // A stream both read-finished and write-closed is done: off the table.
  void finish_if_done(StreamImpl& stream) noexcept {
    if (stream.read_finished_ && stream.write_closed_ && !stream.dead_) {
      stream.dead_ = true;
      remove(stream);
    }
  }

  // Called from a stream's destructor.
  void release(StreamImpl& stream) noexcept {
    if (!stream.dead_) {
      // Dropped without close(): end it as close() would, without waiting.
      stream.dead_ = true;
      remove(stream);
      if (!stream.write_closed_) {
        stream.write_closed_ = true;
        queue_unwaited_fin(stream.id_);
      }
    }
    return_budget(stream.rx_.clear(pool_));
    // The last stream gone: the blocks a backed-up stream needed go back now
    // rather than at the next keepalive tick.
    if (table_.empty() && accept_queue_.empty()) pool_.release_all();
    // FIN frames whose senders stopped waiting still go out, from the session.
    scheduler_.move_all(stream.send_queue_, orphan_queue_);
  }

  void take_budget(std::size_t n) noexcept { budget_ -= static_cast<std::int64_t>(n); }

  void return_budget(std::size_t n) noexcept {
    if (n == 0) return;
    const bool exhausted = budget_ <= 0;
    budget_ += static_cast<std::int64_t>(n);
    if (exhausted && budget_ > 0) recv_waiter_.wake();
  }

 private:
  // ---- receiving ----------------------------------------------------------

  enum class HeaderAction { next, wait_for_room, protocol_error };

  static asio::awaitable<void> receive_loop(std::shared_ptr<SessionCore> self) {
    try {
      co_await self->receive();
    } catch (...) {
      log_loop_exception("receive");
    }
    self->recv_running_ = false;
  }

  asio::awaitable<void> receive() {
    std::span<const std::uint8_t> pending;
    for (;;) {
      if (closed_) co_return;
      if (pending.empty()) {
        if (frames_.at_frame_boundary()) {
          const bool go_on = co_await wait_for_budget();
          if (!go_on) co_return;
        }
        // A view into the transport's buffer: valid until the next read,
        // which only this loop makes.
        auto got = co_await transport_->read_view(kReadChunk);
        if (closed_) co_return;
        if (!got) {
          record_read_error(std::move(got.error()));
          co_return;
        }
        pending = *got;
      }
      while (!pending.empty()) {
        if (frames_.at_frame_boundary() && budget_ <= 0) {
          const bool go_on = co_await wait_for_budget();
          if (!go_on) co_return;
        }
        const FrameReader::Step step = frames_.next(pending);
        pending = pending.subspan(step.consumed);
        if (step.kind == FrameReader::Kind::payload) {
          if (rx_target_ != nullptr) rx_target_->deliver(step.payload);
        } else if (step.kind == FrameReader::Kind::header) {
          got_frame_ = true;
          HeaderAction action;
          while ((action = on_header(step.header)) == HeaderAction::wait_for_room) {
            const bool go_on = co_await park_receiver();
            if (!go_on) co_return;
          }
          if (action == HeaderAction::protocol_error) {
            record_protocol_error();
            co_return;
          }
        }
      }
    }
  }

  // Waits while the receive budget is used up; false when the session closed.
  asio::awaitable<bool> wait_for_budget() {
    if (budget_ > 0) co_return !closed_;
    while (budget_ <= 0) {
      const bool go_on = co_await park_receiver();
      if (!go_on) co_return false;
    }
    // The peer looked silent only because we held back reading; count the
    // pause as activity, or a keepalive check falling between the readers
    // catching up and the next header would close a healthy session.
    got_frame_ = true;
    co_return !closed_;
  }

  asio::awaitable<bool> park_receiver() {
    if (closed_) co_return false;
    co_await recv_waiter_.async_park(asio::use_awaitable);
    co_return recv_waiter_.woken() && !closed_;
  }

  HeaderAction on_header(const FrameHeader& header) {
    rx_target_ = nullptr;
    if (header.version != version_) return HeaderAction::protocol_error;
    switch (static_cast<Command>(header.command)) {
      case Command::SYN: {
        if (header.length != 0) return HeaderAction::protocol_error;
        if (table_.contains(header.stream_id)) return HeaderAction::next;
        if (accept_queue_.size() >= kAcceptQueueLimit) return HeaderAction::wait_for_room;
        auto stream = std::make_unique<StreamImpl>(shared_from_this(), header.stream_id);
        table_[header.stream_id] = stream.get();
        stream->in_table_ = true;
        accept_queue_.push_back(std::move(stream));
        wake_one(accept_waiters_);
        return HeaderAction::next;
      }
      case Command::FIN: {
        if (header.length != 0) return HeaderAction::protocol_error;
        if (auto it = table_.find(header.stream_id); it != table_.end()) it->second->on_peer_fin();
        return HeaderAction::next;
      }
      case Command::PSH: {
        if (header.length == 0) return HeaderAction::next;
        if (auto it = table_.find(header.stream_id); it != table_.end()) rx_target_ = it->second;
        return HeaderAction::next;  // the payload follows; dropped without a target
      }
      case Command::NOP:
        return header.length == 0 ? HeaderAction::next : HeaderAction::protocol_error;
      default:
        return HeaderAction::protocol_error;  // UPD has no place in version 1
    }
  }

  void record_read_error(Error error) {
    if (read_error_) return;
    read_error_.emplace(std::move(error));
    wake_readers_and_acceptors();
  }

  void record_protocol_error() {
    if (protocol_error_) return;
    protocol_error_.emplace(support::from_code(Errc::invalid_protocol));
    wake_readers_and_acceptors();
  }

  void wake_readers_and_acceptors() {
    for (auto& [id, stream] : table_) wake_all(stream->readers_);
    wake_all(accept_waiters_);
  }

  void stop_receiver() {
    if (recv_running_) recv_cancel_.emit(asio::cancellation_type::terminal);
  }

  // ---- sending ------------------------------------------------------------

  static asio::awaitable<void> send_loop(std::shared_ptr<SessionCore> self) {
    OutFrame* current = nullptr;
    try {
      co_await self->send(current);
    } catch (...) {
      log_loop_exception("send");
      if (current != nullptr) self->finish_frame(*current, closed_pipe());
    }
  }

  asio::awaitable<void> send(OutFrame*& current) {
    std::array<asio::const_buffer, 2> buffers;
    bool yielded = false;
    for (;;) {
      if (closed_ || write_error_) co_return;
      if (transport_writing_) {
        // A writer is sending its frame directly and wakes us when done.
        co_await sender_idle_.async_park(asio::use_awaitable);
        if (!sender_idle_.woken()) co_return;
        continue;
      }
      OutFrame* frame = scheduler_.pop();
      if (frame == nullptr) {
        if (!yielded) {
          // The writers woken by the last results are queued ahead of this
          // step and usually queue their next frames before it runs; taking
          // those here saves a park and a wake (one scheduler round each).
          // Nothing waits longer: a frame queued meanwhile goes at once.
          yielded = true;
          co_await asio::post(executor_, asio::use_awaitable);
          continue;
        }
        yielded = false;
        co_await sender_idle_.async_park(asio::use_awaitable);
        if (!sender_idle_.woken()) co_return;
        continue;
      }
      yielded = false;
      current = frame;
      transport_writing_ = true;
      wake_one(space_waiters_);
      buffers[0] = asio::buffer(frame->header);
      buffers[1] = asio::buffer(frame->payload, frame->size);
      auto written = co_await transport_->write(
          std::span<const asio::const_buffer>(buffers.data(), frame->size > 0 ? 2 : 1));
      current = nullptr;
      transport_writing_ = false;
      if (!written) {
        Error error = std::move(written.error());
        finish_frame(*frame, support::fail(error));
        record_write_error(std::move(error));
        co_return;
      }
      finish_frame(*frame, *written >= kHeaderSize ? *written - kHeaderSize : 0);
    }
  }

  void finish_frame(OutFrame& frame, Result<std::size_t> result) {
    frame.in_flight = false;
    if (frame.waiter != nullptr) frame.waiter->finish(std::move(result));
    if (frame.owned) delete &frame;
  }

  void record_write_error(Error error) {
    if (write_error_) return;
    write_error_.emplace(std::move(error));
    scheduler_.drain(
        [this](OutFrame& frame) { finish_frame(frame, support::fail(*write_error_)); });
    wake_all(space_waiters_);
  }

  void queue_unwaited_fin(std::uint32_t id) {
    if (closed_ || write_error_) return;
    auto* frame = new OutFrame(
        FrameHeader{version_, static_cast<std::uint8_t>(Command::FIN), 0, id}, nullptr, 0);
    frame->owned = true;
    scheduler_.push(orphan_queue_, *frame);
    sender_idle_.wake();
  }

  // ---- keepalive ----------------------------------------------------------

  static asio::awaitable<void> keepalive_loop(std::shared_ptr<SessionCore> self) {
    try {
      co_await self->keepalive();
    } catch (...) {
      log_loop_exception("keepalive");
    }
  }

  asio::awaitable<void> keepalive() {
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<clock::duration>(config_.KeepAliveInterval);
    const auto timeout = std::chrono::duration_cast<clock::duration>(config_.KeepAliveTimeout);
    auto next_ping = clock::now() + interval;
    auto next_check = clock::now() + timeout;
    for (;;) {
      keepalive_timer_.expires_at(std::min(next_ping, next_check));
      (void)co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      const auto now = clock::now();
      if (now >= next_ping) {
        // One NOP at a time: one not yet written by the next tick is replaced
        // by this tick's, which is the same frame.
        if (!nop_frame_.is_linked() && !nop_frame_.in_flight && !write_error_) {
          scheduler_.push(nop_queue_, nop_frame_);
          sender_idle_.wake();
        }
        recv_waiter_.wake();
        // Blocks no stream has needed since the last tick go back to the heap.
        pool_.release_unused();
        while (next_ping <= now) next_ping += interval;
      }
      if (now >= next_check) {
        if (!got_frame_ && budget_ > 0) {
          (void)co_await close();
          co_return;
        }
        got_frame_ = false;
        while (next_check <= now) next_check += timeout;
      }
    }
  }

  // ---- closing ------------------------------------------------------------

  void begin_close() {
    closed_ = true;
    for (auto& [id, stream] : table_) {
      stream->in_table_ = false;
      stream->dead_ = true;
      wake_all(stream->readers_);
    }
    table_.clear();
    rx_target_ = nullptr;
    auto unaccepted = std::move(accept_queue_);
    accept_queue_.clear();
    unaccepted.clear();
    wake_all(accept_waiters_);
    wake_all(space_waiters_);
    scheduler_.drain([this](OutFrame& frame) { finish_frame(frame, closed_pipe()); });
    sender_idle_.wake();
    recv_waiter_.wake();
    keepalive_timer_.cancel();
  }

  std::unique_ptr<ByteStream> transport_;
  asio::any_io_executor executor_;
  Config config_;
  std::uint8_t version_;

  bool closed_{false};
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
  std::optional<Error> protocol_error_;

  std::unordered_map<std::uint32_t, StreamImpl*> table_;
  std::deque<std::unique_ptr<StreamImpl>> accept_queue_;
  WaitList accept_waiters_;
  std::uint32_t next_id_{1};
  bool ids_exhausted_{false};

  // Receiving.
  std::int64_t budget_;
  bool got_frame_{false};
  FrameReader frames_;
  StreamImpl* rx_target_{nullptr};  // stream of the PSH payload being read
  BlockPool pool_;
  Waiter recv_waiter_;
  asio::cancellation_signal recv_cancel_;
  bool recv_running_{false};

  // Sending.
  SendScheduler scheduler_;
  Waiter sender_idle_;
  bool transport_writing_{false};  // a write on the transport is in progress
  WaitList space_waiters_;
  SendQueue orphan_queue_;

  // Keepalive.
  asio::steady_timer keepalive_timer_;
  SendQueue nop_queue_;
  OutFrame nop_frame_;
};

// ---- streams ----------------------------------------------------------------

StreamImpl::~StreamImpl() { core_->release(*this); }

asio::awaitable<Result<std::size_t>> StreamImpl::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  bool waited = false;
  for (;;) {
    if (!rx_.empty()) {
      const std::size_t n =
          rx_.take({static_cast<std::uint8_t*>(buffer.data()), buffer.size()}, core_->pool());
      core_->return_budget(n);
      co_return n;
    }
    if (read_finished_) co_return end_of_stream();
    if (dead_) co_return waited ? closed_pipe() : end_of_stream();
    if (core_->read_error()) co_return support::fail(*core_->read_error());
    if (core_->protocol_error()) co_return support::fail(*core_->protocol_error());
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (cancelled) co_return canceled();
    ReadWaiter waiter(core_->executor(), buffer);
    readers_.push_back(waiter);
    co_await waiter.async_park(asio::use_awaitable);
    if (waiter.filled_ > 0) co_return waiter.filled_;
    if (!waiter.woken()) co_return canceled();
    waited = true;
  }
}

asio::awaitable<Result<std::size_t>> StreamImpl::read_buffers(std::span<asio::const_buffer> out) {
  if (out.empty()) co_return 0;
  bool waited = false;
  for (;;) {
    if (!rx_.empty()) co_return view_queued(out);
    if (read_finished_) co_return end_of_stream();
    if (dead_) co_return waited ? closed_pipe() : end_of_stream();
    if (core_->read_error()) co_return support::fail(*core_->read_error());
    if (core_->protocol_error()) co_return support::fail(*core_->protocol_error());
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (cancel_requested(state)) co_return canceled();
    // Parked without a buffer: arriving data is queued, then this reader woken.
    ReadWaiter waiter(core_->executor(), asio::mutable_buffer{});
    readers_.push_back(waiter);
    co_await waiter.async_park(asio::use_awaitable);
    if (!waiter.woken()) co_return canceled();
    waited = true;
  }
}

std::size_t StreamImpl::view_queued(std::span<asio::const_buffer> out) {
  // A plain function: its scratch array lives on the stack, not in the frame
  // of every parked reader.
  std::array<std::span<const std::uint8_t>, 16> views;
  const std::size_t count = rx_.peek(std::span(views.data(), std::min(views.size(), out.size())));
  for (std::size_t i = 0; i < count; ++i) out[i] = asio::buffer(views[i].data(), views[i].size());
  viewed_ = true;
  return count;
}

void StreamImpl::consume(std::size_t n) {
  viewed_ = false;
  if (clear_on_consume_) {
    clear_on_consume_ = false;
    core_->return_budget(rx_.clear(core_->pool()));
    return;
  }
  n = std::min(n, rx_.size());
  rx_.consume(n, core_->pool());
  core_->return_budget(n);
}

void StreamImpl::deliver(std::span<const std::uint8_t> data) {
  if (rx_.empty()) {
    // Nothing is queued before this data, so a parked reader takes it directly.
    while (!data.empty() && !readers_.empty()) {
      auto& reader = static_cast<ReadWaiter&>(readers_.front());
      readers_.pop_front();
      // A reader of views parks without a buffer: it is only woken.
      const std::size_t n = std::min(reader.buffer_.size(), data.size());
      if (n > 0) std::memcpy(reader.buffer_.data(), data.data(), n);
      reader.filled_ = n;
      reader.wake();
      data = data.subspan(n);
    }
  }
  if (!data.empty()) {
    rx_.append(data, core_->pool());
    core_->take_budget(data.size());
  }
}

void StreamImpl::on_peer_fin() {
  read_finished_ = true;
  wake_all(readers_);
  core_->finish_if_done(*this);
}

asio::awaitable<Result<std::size_t>> StreamImpl::write(asio::const_buffer data) {
  if (data.size() == 0) co_return 0;
  if (write_closed_ || dead_) co_return closed_pipe();
  const auto* next = static_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  const std::size_t max_frame = core_->max_frame();
  bool sent_directly = false;
  while (left > 0) {
    if (sent_directly) {
      // Other streams ready to send get their turn before our next frame:
      // once they queue frames, the sender takes turns between us.
      co_await asio::post(core_->executor(), asio::use_awaitable);
    }
    // A concurrent close_write or close may have queued FIN meanwhile.
    if (write_closed_ || dead_) co_return closed_pipe();
    const std::size_t n = std::min(left, max_frame);
    OutFrame frame(FrameHeader{core_->version(), static_cast<std::uint8_t>(Command::PSH),
                               static_cast<std::uint16_t>(n), id_},
                   next, n);
    auto sent = co_await core_->send_frame(send_queue_, frame, nullptr,
                                           Waiter::clock::time_point::max(), &sent_directly);
    if (!sent) co_return support::fail(std::move(sent.error()));
    next += n;
    left -= n;
  }
  co_return data.size();
}

asio::awaitable<Status> StreamImpl::close_write() {
  if (write_closed_ || dead_) co_return closed_pipe();
  write_closed_ = true;
  Status status = co_await core_->send_fin(*this);
  core_->finish_if_done(*this);
  co_return status;
}

asio::awaitable<Status> StreamImpl::close() {
  if (dead_) co_return closed_pipe();
  dead_ = true;
  write_closed_ = true;
  wake_all(readers_);
  // Off the table before waiting for the FIN: later data for this id is dropped.
  core_->remove(*this);
  if (viewed_) {
    clear_on_consume_ = true;  // a reader still writes from the queued blocks
  } else {
    core_->return_budget(rx_.clear(core_->pool()));
  }
  co_return co_await core_->send_fin(*this);
}

// ---- session handle -----------------------------------------------------------

class SessionImpl final : public Session {
 public:
  explicit SessionImpl(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  ~SessionImpl() override { core_->close_in_background(); }

  asio::awaitable<Result<StreamPtr>> accept() override { return core_->accept(); }
  asio::awaitable<Result<StreamPtr>> open() override { return core_->open(); }
  asio::awaitable<Status> close() override { return core_->close(); }
  bool is_closed() const override { return core_->closed(); }
  std::size_t stream_count() const override { return core_->stream_count(); }

  SessionCore& core() { return *core_; }

 private:
  std::shared_ptr<SessionCore> core_;
};

}  // namespace detail

support::Result<SessionPtr> Client(std::unique_ptr<ByteStream> transport, const Config& config) {
  if (auto valid = VerifyConfig(config); !valid) return support::fail(std::move(valid.error()));
  // Version 2 passes validation but needs window updates, which this side
  // does not implement; the data plane always asks for version 1.
  if (config.Version != 1) return support::fail("unsupported protocol version");
  if (!transport) return support::fail(support::from_code(Errc::closed_pipe));
  auto core = std::make_shared<detail::SessionCore>(std::move(transport), config);
  core->start();
  return SessionPtr(std::make_unique<detail::SessionImpl>(std::move(core)));
}

namespace testing {
void set_next_stream_id(Session& session, std::uint32_t value) {
  dynamic_cast<detail::SessionImpl&>(session).core().set_next_id(value);
}

ReceivePoolState receive_pool(Session& session) {
  const detail::BlockPool& pool = dynamic_cast<detail::SessionImpl&>(session).core().pool();
  return {pool.allocations(), pool.cached()};
}
}  // namespace testing

}  // namespace quorvantis::streammux
