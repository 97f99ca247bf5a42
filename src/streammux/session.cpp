#include "streammux/session_core.hpp"

#include "streammux/testing.hpp"

namespace quorvantis::streammux {

namespace detail {

void SessionCore::start() {
  auto self = shared_from_this();
  // The session's own tasks: closing the session cancels them.
  asio::co_spawn(executor_, receive_loop(self), tasks_.adapt(asio::detached));
  asio::co_spawn(executor_, send_loop(self), tasks_.adapt(asio::detached));
  if (!config_.KeepAliveDisabled) {
    asio::co_spawn(executor_, keepalive_loop(self), tasks_.adapt(asio::detached));
  }
  if (!config_.StallGuard.Disabled) {
    asio::co_spawn(executor_, guard_loop(self), tasks_.adapt(asio::detached));
  }
}

asio::awaitable<Result<StreamPtr>> SessionCore::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return closed_or_failed();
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

asio::awaitable<Result<StreamPtr>> SessionCore::open() {
  auto self = shared_from_this();
  if (closed_) co_return closed_or_failed();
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

asio::awaitable<Status> SessionCore::close() {
  if (closed_) co_return closed_pipe();
  auto self = shared_from_this();
  // Sets closed_ before the first suspension, so a second close() during the transport's close
  // gets closed_pipe.
  begin_close();
  Status status = co_await transport_->close();
  stop_receiver();
  co_return status;
}

void SessionCore::close_in_background() {
  if (closed_) return;
  begin_close();
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<SessionCore> self) -> asio::awaitable<void> {
        (void)co_await self->transport_->close();
        self->stop_receiver();
      }(shared_from_this()),
      tasks_.adapt(asio::detached));
}

void SessionCore::fail_session(const Error& error) {
  if (closed_) return;
  failure_ = error;
  close_in_background();
}

void SessionCore::remove(StreamImpl& stream) noexcept {
  if (!stream.in_table_) return;
  // The id alone does not prove ownership: open() can put another stream under the same id.
  if (auto it = table_.find(stream.id_); it != table_.end() && it->second == &stream) {
    table_.erase(it);
  }
  stream.in_table_ = false;
  if (rx_target_ == &stream) rx_target_ = nullptr;
}

void SessionCore::finish_if_done(StreamImpl& stream) noexcept {
  if (stream.read_finished_ && stream.write_closed_ && !stream.dead_) {
    stream.dead_ = true;
    remove(stream);
  }
}

void SessionCore::release(StreamImpl& stream) noexcept {
  if (!stream.dead_) {
    // Dropped without close(): end it as close() would, without waiting.
    stream.dead_ = true;
    remove(stream);
    if (!stream.write_closed_) {
      stream.write_closed_ = true;
      queue_unwaited_fin(stream.send_queue_, stream.id_);
    }
  }
  unwatch(stream);
  return_budget(stream.rx_.clear(pool_));
  // The last stream gone: the blocks a backed-up stream needed go back now
  // rather than at the next keepalive tick.
  if (table_.empty() && accept_queue_.empty()) pool_.release_all();
  // FIN frames whose senders stopped waiting still go out, from the session.
  scheduler_.move_all(stream.send_queue_, orphan_queue_);
}

void SessionCore::return_budget(std::size_t n) noexcept {
  if (n == 0) return;
  const bool exhausted = budget_ <= 0;
  budget_ += static_cast<std::int64_t>(n);
  if (!exhausted) return;
  if (budget_ > 0) {
    budget_watch_.on_freed();
    recv_waiter_.wake();
  } else if (budget_watch_.watching()) {
    budget_watch_.on_held(BudgetWatch::Clock::now());  // a reader made progress
  }
}

void SessionCore::begin_close() {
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
  guard_waiter_.wake();
  keepalive_timer_.cancel();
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
  const std::optional<Error>& failure() const override { return core_->failure(); }
  bool receive_held_back() const override { return core_->receive_held_back(); }
  std::uint64_t frames_received() const override { return core_->frames_received(); }
  std::size_t stream_count() const override { return core_->stream_count(); }

  SessionCore& core() { return *core_; }

 private:
  std::shared_ptr<SessionCore> core_;
};

}  // namespace detail

support::Result<OwnedSession> Client(std::unique_ptr<ByteStream> transport, const Config& config) {
  if (auto valid = VerifyConfig(config); !valid) return support::fail(std::move(valid.error()));
  // Version 2 passes validation but needs window updates, which this side
  // does not implement; the data plane always asks for version 1.
  if (config.Version != 1) return support::fail("unsupported protocol version");
  if (!transport) return support::fail(support::from_code(Errc::closed_pipe));
  auto core = std::make_shared<detail::SessionCore>(std::move(transport), config);
  core->start();
  return OwnedSession(std::make_unique<detail::SessionImpl>(std::move(core)));
}

namespace testing {
void set_next_stream_id(Session& session, std::uint32_t value) {
  dynamic_cast<detail::SessionImpl&>(session).core().set_next_id(value);
}

ReceivePoolState receive_pool(Session& session) {
  const detail::BlockPool& pool = dynamic_cast<detail::SessionImpl&>(session).core().pool();
  return {pool.allocations(), pool.cached()};
}

std::int64_t receive_budget(Session& session) {
  return dynamic_cast<detail::SessionImpl&>(session).core().budget();
}
}  // namespace testing

}  // namespace quorvantis::streammux
