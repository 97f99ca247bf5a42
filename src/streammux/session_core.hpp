#pragma once

// The multiplexer's session and stream internals, shared by the files that
// implement them: session.cpp (opening, accepting, closing, the stream
// table), session_receive.cpp, session_send.cpp, session_keepalive.cpp and
// stream.cpp. Not for users of the multiplexer (session.hpp is).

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
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>

#include "streammux/frame.hpp"
#include "streammux/keepalive.hpp"
#include "streammux/rx_queue.hpp"
#include "streammux/send_scheduler.hpp"
#include "streammux/stall_guard.hpp"
#include "streammux/waiter.hpp"
#include "support/logger.hpp"
#include "support/task_group.hpp"

namespace quorvantis::streammux {

namespace asio = boost::asio;
using support::Errc;
using support::Error;
using support::Result;
using support::Status;

namespace detail {

inline constexpr std::size_t kAcceptQueueLimit = 1024;
inline constexpr std::size_t kSendQueueLimit = 1024;
// Most data frames a writer sends in one transport write: two full frames
// carry a 64 KiB read of the backend in one system call.
inline constexpr std::size_t kMaxDirectFrames = 2;
// Most frames the sender task gathers into one transport write, and about
// the most bytes (the last frame taken may pass the bound): with many streams
// busy, their ready frames leave together instead of one write each.
inline constexpr std::size_t kMaxSenderFrames = 64;
inline constexpr std::size_t kMaxSenderBytes = 256 * 1024;
// The transport refuses larger read requests.
inline constexpr std::size_t kReadChunk = 65536;
// Opening refuses once the counter reaches this (the last odd id is 4294967295).
inline constexpr std::uint32_t kLastIdBase = 4294967294u;

inline std::unexpected<Error> closed_pipe() {
  return support::fail(support::from_code(Errc::closed_pipe));
}
inline std::unexpected<Error> end_of_stream() {
  return support::fail(support::from_code(Errc::end_of_stream));
}
inline std::unexpected<Error> stream_reset() {
  return support::fail(support::from_code(Errc::stream_reset));
}
inline std::unexpected<Error> canceled() {
  return support::fail(support::from_code(Errc::canceled));
}

// The session's loops end by exception when they are cancelled while the
// transport is busy; that is how a session closes. Anything else is not
// expected and is logged, at debug level, instead of vanishing. Called from a
// catch block.
inline void log_loop_exception(const char* loop) noexcept {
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
inline std::unexpected<Error> timed_out() {
  return support::fail(support::from_code(Errc::timeout));
}

// True when the calling coroutine has been asked to stop. Checked before
// parking, so that a cancelled caller gets an error value instead of the
// exception Asio raises for an operation started after cancellation.
inline bool cancel_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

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
  ReadWaiter(const asio::any_io_executor& executor, asio::mutable_buffer target)
      : Waiter(executor), buffer(target) {}
  asio::mutable_buffer buffer;
  std::size_t filled{0};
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
  void set_reset_handler(std::function<void(std::size_t)> handler) override {
    on_reset_ = std::move(handler);
  }

  // Payload of a PSH frame: to a parked reader if there is one, else queued.
  void deliver(std::span<const std::uint8_t> data);
  void on_peer_fin();

 private:
  friend class SessionCore;

  // Header of a PSH frame of this stream carrying `n` (at most the frame
  // size) bytes.
  FrameHeader data_header(std::size_t n) const;

  std::shared_ptr<SessionCore> core_;
  std::uint32_t id_;
  bool in_table_{false};
  bool read_finished_{false};  // the peer's FIN arrived
  bool write_closed_{false};   // our FIN was sent or decided
  bool dead_{false};           // closed, finished, or the session closed
  bool viewed_{false};         // views of rx_ are out: clearing waits for consume()
  bool clear_on_consume_{false};
  bool reset_{false};  // reset by the stall guard
  RxQueue rx_;
  StallWatch watch_;
  std::function<void(std::size_t)> on_reset_;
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
                   0),
        stall_share_(StallShare(config.StallGuard, config.MaxReceiveBuffer)),
        guard_waiter_(executor_),
        tasks_(executor_) {}

  ~SessionCore() {
    // Only frames owned by the queue can be left (nobody else holds the core).
    scheduler_.drain([](OutFrame& frame) {
      if (frame.owned) delete &frame;
    });
  }

  void start();

  // ---- session operations -------------------------------------------------

  asio::awaitable<Result<StreamPtr>> accept();

  asio::awaitable<Result<StreamPtr>> open();

  asio::awaitable<Status> close();

  // Close without a caller to wait for it (the session handle went away).
  void close_in_background();

  bool closed() const noexcept { return closed_; }
  const std::optional<Error>& failure() const noexcept { return failure_; }
  bool receive_held_back() const noexcept { return budget_ <= 0 && !closed_; }
  std::int64_t budget() const noexcept { return budget_; }
  std::uint64_t frames_received() const noexcept { return frames_received_; }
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
                                                  bool* sent_directly = nullptr);

  // With nothing queued and the transport idle, the writer sends its frame
  // itself: the frame would be the sender's next one anyway, and handing it
  // over costs two trips through the scheduler (waking the sender, then
  // waking the writer with the result). The sender stays off the transport
  // meanwhile, and is woken afterwards for whatever was queued in between.
  // A writer that cannot be cancelled may do so; one that can queues its
  // frame, which the sender then writes whole whatever becomes of the writer.
  bool may_write_directly(const asio::cancellation_state& state) const noexcept;

  // Writes up to kMaxDirectFrames `frames` of one writer (see above), in one
  // transport write; returns the count of payload bytes written.
  asio::awaitable<Result<std::size_t>> write_directly(std::span<OutFrame> frames);

  asio::awaitable<Status> send_fin(StreamImpl& stream);

  void remove(StreamImpl& stream) noexcept;

  // A stream both read-finished and write-closed is done: off the table.
  void finish_if_done(StreamImpl& stream) noexcept;

  // Called from a stream's destructor.
  void release(StreamImpl& stream) noexcept;

  void take_budget(std::size_t n) noexcept {
    budget_ -= static_cast<std::int64_t>(n);
    if (budget_ <= 0 && !budget_watch_.watching()) on_budget_used_up();
  }

  void return_budget(std::size_t n) noexcept;

  // ---- stall guard --------------------------------------------------------

  // After data was queued on `stream`: it may now hold its share.
  void after_queued(StreamImpl& stream) noexcept {
    if (stream.watch_.watching() || stream.rx_.size() < stall_share_) return;
    stream.watch_.on_queued(stream.rx_.size(), stall_share_, StallWatch::Clock::now());
    watch(stream);
  }
  // After the reader of a watched `stream` took bytes.
  void after_taken(StreamImpl& stream) noexcept {
    if (!stream.watch_.watching()) return;
    if (stream.watch_.on_taken(stream.rx_.size(), stall_share_, StallWatch::Clock::now())) {
      std::erase(watched_, &stream);  // below its share: the watch has ended
    }
  }
  void unwatch(StreamImpl& stream) noexcept;

 private:
  // ---- receiving ----------------------------------------------------------

  enum class HeaderAction { next, wait_for_room, protocol_error };

  static asio::awaitable<void> receive_loop(std::shared_ptr<SessionCore> self);

  asio::awaitable<void> receive();

  // Waits while the receive budget is used up; false when the session closed.
  asio::awaitable<bool> wait_for_budget();

  asio::awaitable<bool> park_receiver();

  // Reading stops, or starts again, on purpose: neither the keepalive nor
  // the transport's read deadline counts that time as the peer's silence.
  void hold_reading(bool held) {
    holding_ = held;
    transport_->hold_reading(held);
  }

  HeaderAction on_header(const FrameHeader& header);

  void record_read_error(Error error);

  void record_protocol_error();

  void wake_readers_and_acceptors();

  // Once the transport is closed, whatever the session's tasks still wait
  // for (a read, mostly) will not come: they are cancelled.
  void stop_receiver() { tasks_.cancel(); }

  // ---- sending ------------------------------------------------------------

  static asio::awaitable<void> send_loop(std::shared_ptr<SessionCore> self);

  // The frames of the sender's transport write in progress.
  struct SendBatch {
    std::array<OutFrame*, kMaxSenderFrames> frames{};
    std::size_t count{0};
  };
  asio::awaitable<void> send(SendBatch& batch);

  void finish_frame(OutFrame& frame, Result<std::size_t> result);

  void record_write_error(Error error);

  // FIN of `id` on `queue`, owned by the queue: it goes out after the
  // stream's frames queued before it, whether anyone waits or not.
  void queue_unwaited_fin(SendQueue& queue, std::uint32_t id);

  // ---- keepalive ----------------------------------------------------------

  static asio::awaitable<void> keepalive_loop(std::shared_ptr<SessionCore> self);

  asio::awaitable<void> keepalive();

  // ---- stall guard --------------------------------------------------------

  static asio::awaitable<void> guard_loop(std::shared_ptr<SessionCore> self);

  asio::awaitable<void> guard();

  void watch(StreamImpl& stream);
  // The budget was just used up: the guard watches for a session whose
  // readers all stopped.
  void on_budget_used_up();
  // No reader took anything for the limit while the budget was used up.
  void reset_largest_holder();

  // Ends `stream` for holding up the session (see Stream::set_reset_handler).
  void reset_stalled(StreamImpl& stream);

  // ---- closing ------------------------------------------------------------

  void begin_close();

  // A failed transport carries no more traffic: the session closes at once,
  // so that its streams end and its owner dials anew, instead of waiting for
  // the keepalive to notice the silence.
  void fail_session(const Error& error);

  // What accepting or opening on a closed session fails with: the failure
  // that closed it, or closed_pipe after its owner's close.
  std::unexpected<Error> closed_or_failed() const {
    return failure_ ? support::fail(*failure_) : closed_pipe();
  }

  std::unique_ptr<ByteStream> transport_;
  asio::any_io_executor executor_;
  Config config_;
  std::uint8_t version_;

  bool closed_{false};
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
  std::optional<Error> protocol_error_;
  std::optional<Error> failure_;  // what closed the session, when not its owner

  std::unordered_map<std::uint32_t, StreamImpl*> table_;
  std::deque<std::unique_ptr<StreamImpl>> accept_queue_;
  WaitList accept_waiters_;
  std::uint32_t next_id_{1};
  bool ids_exhausted_{false};

  // Receiving.
  std::int64_t budget_;
  bool got_frame_{false};
  bool holding_{false};  // the receiver holds back reading on purpose
  std::uint64_t frames_received_{0};
  FrameReader frames_;
  StreamImpl* rx_target_{nullptr};  // stream of the PSH payload being read
  BlockPool pool_;
  Waiter recv_waiter_;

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

  // Stall guard: the streams that hold their share (a few at most, since
  // together they hold no more than the budget).
  std::size_t stall_share_;
  std::vector<StreamImpl*> watched_;
  BudgetWatch budget_watch_;
  StallWatch::Clock::time_point guard_deadline_{StallWatch::Clock::time_point::max()};
  Waiter guard_waiter_;

  // Receive, send, keepalive and guard loops, and a close without a caller.
  support::TaskGroup tasks_;
};

}  // namespace detail
}  // namespace quorvantis::streammux
