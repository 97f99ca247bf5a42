// The WebSocket connection's socket shell: buffers, socket reads and writes,
// the write gate and one timer. What the bytes mean, when the read deadline
// or the closing handshake runs out, what a close does next and which error a
// failure carries is decided by WsClientState (ws_client_state.hpp); this
// file only carries out its steps.
//
// Incoming bytes land in one buffer per connection, so a single socket read
// can bring several messages, and the payload of a large frame is read
// straight into the caller's buffer, with whatever follows it going to the
// connection's buffer in the same read. Outgoing frames are masked while they
// are copied into one buffer, and a batch of them goes out in one socket
// write. Over TLS the same buffers are the plaintext side of TLSSocket, which
// seals a batch into records that leave together and opens every record of a
// large socket read into them.

#include "net/websocket_conn.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "net/websocket_frame.hpp"
#include "net/websocket_handshake.hpp"
#include "net/ws_client_state.hpp"
#include "support/waiter.hpp"

namespace quorvantis::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Incoming bytes are read into this buffer; large payloads bypass it.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// Outgoing frames are assembled here, masked; a longer message leaves in
// pieces of this size (still one frame). Seven full multiplexer frames
// (32 KiB each) with their headers fit, so a batch of them is one write
// (over TLS: one write of the records that carry it).
constexpr std::size_t kWriteBufferBytes = 256 * 1024;
// A frame payload at least this long is read into the caller's buffer
// directly when nothing is buffered.
constexpr std::size_t kDirectReadMin = 4096;
// Pong and close replies must be written within this time.
constexpr auto kControlReplyLimit = std::chrono::seconds(1);

// Hands the connection's write side to one frame writer at a time, in the
// order they asked; frames therefore never interleave on the wire.
class WriteGate {
 public:
  explicit WriteGate(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // True once the caller holds the gate; false when its wait was cancelled.
  asio::awaitable<bool> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return true;
    }
    support::Waiter waiter(executor_);
    waiting_.push_back(waiter);
    co_await waiter.async_park(asio::use_awaitable);
    co_return waiter.woken();
  }

  void release() {
    // A woken waiter holds the gate from then on: it stays busy.
    if (!support::wake_one(waiting_)) busy_ = false;
  }

 private:
  asio::any_io_executor executor_;
  bool busy_{false};
  support::WaitList waiting_;
};

template <class Stream>
class FramedConn final : public WebSocketConn,
                         public std::enable_shared_from_this<FramedConn<Stream>> {
  static constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;
  using Op = WsClientState::Op;

 public:
  FramedConn(Stream stream, Duration close_timeout)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        gate_(stream_.get_executor()),
        read_ended_(stream_.get_executor()),
        mask_state_(random_seed()),
        state_(close_timeout) {}

  ~FramedConn() override {
    error_code ignored;
    socket().close(ignored);
  }

  tcp::socket& socket() {
    if constexpr (kPlain) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  // Frames begin: `leftover` holds bytes that arrived with the upgrade answer.
  void start_frames(std::span<const std::uint8_t> leftover) {
    read_capacity_ = std::max(kReadBufferBytes, leftover.size());
    read_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(read_capacity_);
    if (!leftover.empty()) std::memcpy(read_buffer_.get(), leftover.data(), leftover.size());
    read_end_ = leftover.size();
    if constexpr (kPlain) {
      // Reads and writes are tried at once and fall back to waiting only
      // when the kernel has nothing (or no room): a completed attempt costs
      // one system call and no trip through the scheduler. (TLSSocket does
      // the same with its socket.)
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
  }

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  // ---- reading ------------------------------------------------------------

  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    if (state_.read_error()) co_return support::fail(*state_.read_error());
    ReaderScope scope(*this);
    for (;;) {
      if (!state_.frame_active()) {
        auto started = co_await begin_data_frame();
        if (!started) co_return support::fail(std::move(started.error()));
        if (state_.frame_remaining() == 0) {
          state_.payload_consumed(0);
          co_return std::size_t{0};
        }
      }
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size(), state_.frame_remaining()));
      if (want == 0) co_return std::size_t{0};
      std::size_t got = 0;
      if (const std::size_t buffered = read_end_ - read_begin_; buffered > 0) {
        got = std::min(want, buffered);
        std::memcpy(buffer.data(), read_buffer_.get() + read_begin_, got);
        read_begin_ += got;
      } else if (want >= kDirectReadMin) {
        // Into the caller's buffer; bytes beyond this frame's payload go to
        // the connection's buffer in the same read.
        read_begin_ = read_end_ = 0;
        auto [ec, n] = co_await read_socket(asio::buffer(buffer.data(), want),
                                            asio::buffer(read_buffer_.get(), read_capacity_));
        if (ec) co_return support::fail(state_.io_failed(ec, Op::read));
        got = std::min(n, want);
        read_end_ = n - got;
      } else {
        auto filled = co_await fill();
        if (!filled) co_return support::fail(std::move(filled.error()));
        continue;
      }
      state_.payload_consumed(got);
      co_return got;
    }
  }

  asio::awaitable<support::Result<std::span<const std::uint8_t>>> read_view(
      std::size_t max) override {
    if (state_.read_error()) co_return support::fail(*state_.read_error());
    ReaderScope scope(*this);
    for (;;) {
      if (!state_.frame_active()) {
        auto started = co_await begin_data_frame();
        if (!started) co_return support::fail(std::move(started.error()));
        if (state_.frame_remaining() == 0) {
          state_.payload_consumed(0);
          co_return std::span<const std::uint8_t>{};
        }
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(max, state_.frame_remaining()));
      if (want == 0) co_return std::span<const std::uint8_t>{};
      if (read_begin_ == read_end_) {
        auto filled = co_await fill();
        if (!filled) co_return support::fail(std::move(filled.error()));
        continue;
      }
      const std::size_t got = std::min(want, read_end_ - read_begin_);
      const std::span<const std::uint8_t> view(read_buffer_.get() + read_begin_, got);
      read_begin_ += got;
      state_.payload_consumed(got);
      co_return view;
    }
  }

  bool message_done() const override { return !state_.in_message(); }
  WsMessageType message_type() const override { return state_.message_type(); }

  asio::awaitable<support::Result<WsMessage>> read_message() override {
    WsMessage message;
    constexpr std::size_t kStep = 16 * 1024;
    do {
      const std::size_t old = message.data.size();
      message.data.resize(old + kStep);
      auto got = co_await read_some(asio::buffer(message.data.data() + old, kStep));
      if (!got) co_return support::fail(std::move(got.error()));
      message.data.resize(old + *got);
      message.type = state_.message_type();
    } while (state_.in_message());
    co_return message;
  }

  // ---- writing ------------------------------------------------------------

  asio::awaitable<support::Result<std::size_t>> write_message(
      std::span<const asio::const_buffer> buffers, WsMessageType type) override {
    const std::span<const asio::const_buffer> message[] = {buffers};
    auto sent = co_await send_frames(
        type == WsMessageType::binary ? wsframe::kBinary : wsframe::kText, message);
    if (!sent) co_return support::fail(std::move(sent.error()));
    co_return asio::buffer_size(buffers);
  }

  asio::awaitable<support::Result<std::size_t>> write_messages(
      std::span<const std::span<const asio::const_buffer>> messages, WsMessageType type) override {
    std::size_t total = 0;
    for (const auto& message : messages) total += asio::buffer_size(message);
    auto sent = co_await send_frames(
        type == WsMessageType::binary ? wsframe::kBinary : wsframe::kText, messages);
    if (!sent) co_return support::fail(std::move(sent.error()));
    co_return total;
  }

  asio::awaitable<support::Status> write_ping(std::string payload, Duration limit) override {
    if (ping_in_progress_) co_return support::fail(support::from_code(WsErrc::busy));
    if (payload.size() > wsframe::kMaxControlPayload) {
      co_return support::fail("websocket: ping payload too long");
    }
    auto self = this->shared_from_this();
    ping_in_progress_ = true;
    auto sent = co_await send_control_within(wsframe::kPing, payload, limit, "ping");
    ping_in_progress_ = false;
    co_return sent;
  }

  asio::awaitable<support::Status> close(int code, std::string reason) override {
    auto self = this->shared_from_this();
    CloseStep step = state_.close_start(code, reason, Clock::now());
    if (step.arm_at) arm_timer(*step.arm_at);
    char scratch[4096];
    while (step.type != CloseStep::Type::finish) {
      support::Status outcome;
      if (step.type == CloseStep::Type::send_close) {
        outcome = co_await send_control(wsframe::kClose, step.payload);
      } else if (step.type == CloseStep::Type::await_reader) {
        co_await read_ended_.async_park(asio::use_awaitable);
      } else if (step.type == CloseStep::Type::read_to_close) {
        for (;;) {
          auto got = co_await read_some(asio::buffer(scratch));
          if (!got) break;
        }
      } else {
        for (;;) {
          auto [ec, n] = co_await read_socket(asio::buffer(scratch), {});
          if (ec) break;
        }
      }
      step = state_.close_next(outcome);
    }
    close_now();
    co_return std::move(step.result);
  }

  void close_now() override {
    state_.closed_locally();
    timer_.cancel();
    error_code ignored;
    socket().close(ignored);
    read_ended_.wake();
  }

  void set_read_limit(std::uint64_t bytes) override { state_.set_read_limit(bytes); }

  void set_read_deadline(Clock::time_point deadline) override {
    if (auto at = state_.set_read_deadline(deadline)) arm_timer(*at);
  }

  void hold_read_deadline(bool held) override { state_.hold_read_deadline(held, Clock::now()); }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    pong_handler_ = std::move(handler);
  }

  std::optional<WsCloseStatus> received_close() const override { return state_.received_close(); }

 private:
  // Marks a read in progress, so that close() knows someone will see the
  // peer's close message, and wakes close() when the read ends in failure.
  class ReaderScope {
   public:
    explicit ReaderScope(FramedConn& conn) : conn_(conn) { conn_.state_.reader_entered(); }
    ~ReaderScope() {
      if (conn_.state_.reader_left()) conn_.read_ended_.wake();
    }
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

   private:
    FramedConn& conn_;
  };

  // Releases the write gate; a frame cut short (a cancelled write) leaves
  // the peer mid-frame, so the connection cannot be written any more.
  class GateHold {
   public:
    explicit GateHold(FramedConn& conn) : conn_(conn) {}
    ~GateHold() {
      if (writing && conn_.state_.write_cut_short()) conn_.close_now();
      conn_.gate_.release();
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    bool writing{false};

   private:
    FramedConn& conn_;
  };

  // Reads more bytes into the connection's buffer.
  asio::awaitable<support::Status> fill() {
    if (read_begin_ == read_end_) {
      read_begin_ = read_end_ = 0;
    } else if (read_end_ == read_capacity_) {
      std::memmove(read_buffer_.get(), read_buffer_.get() + read_begin_, read_end_ - read_begin_);
      read_end_ -= read_begin_;
      read_begin_ = 0;
    }
    auto [ec, n] = co_await read_socket(
        asio::buffer(read_buffer_.get() + read_end_, read_capacity_ - read_end_), {});
    if (ec) co_return support::fail(state_.io_failed(ec, Op::read));
    read_end_ += n;
    co_return support::Status{};
  }

  std::span<const std::uint8_t> buffered() const {
    return {read_buffer_.get() + read_begin_, read_end_ - read_begin_};
  }

  // Carries out the state machine's steps until a data frame starts.
  asio::awaitable<support::Status> begin_data_frame() {
    for (;;) {
      ReadStep step = state_.next_frame(buffered());
      read_begin_ += step.consumed;
      switch (step.type) {
        case ReadStep::Type::need_more: {
          auto filled = co_await fill();
          if (!filled) co_return filled;
          continue;
        }
        case ReadStep::Type::data_frame:
          co_return support::Status{};
        case ReadStep::Type::pong:
          if (pong_handler_) pong_handler_(step.payload);
          continue;
        case ReadStep::Type::send_pong: {
          auto answered = co_await send_control_within(wsframe::kPong, step.payload,
                                                       kControlReplyLimit, "pong");
          if (auto failed = state_.pong_written(answered))
            co_return support::fail(std::move(*failed));
          continue;
        }
        case ReadStep::Type::send_close:
          co_await send_control_within(wsframe::kClose, step.payload, kControlReplyLimit, "close");
          step = state_.close_reply_written();
          [[fallthrough]];
        case ReadStep::Type::fail:
          break;
      }
      error_code ignored;
      if (step.shutdown == ReadStep::Shutdown::send) {
        socket().shutdown(tcp::socket::shutdown_send, ignored);
      } else if (step.shutdown == ReadStep::Shutdown::both) {
        socket().shutdown(tcp::socket::shutdown_both, ignored);
      }
      co_return support::fail(std::move(*step.error));
    }
  }

  asio::awaitable<support::Status> send_control_within(std::uint8_t opcode,
                                                       const std::string& payload, Duration limit,
                                                       const char* what) {
    asio::steady_timer timer(stream_.get_executor());
    timer.expires_after(limit);
    auto outcome = co_await (send_control(opcode, payload) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      co_return support::fail("websocket " + std::string(what) + ": i/o timeout",
                              support::Errc::timeout);
    }
    auto sent = std::move(std::get<0>(outcome));
    if (!sent) co_return support::fail(std::move(sent.error()));
    co_return support::Status{};
  }

  asio::awaitable<support::Status> send_control(std::uint8_t opcode, const std::string& payload) {
    const asio::const_buffer body(payload.data(), payload.size());
    const std::span<const asio::const_buffer> message[] = {std::span(&body, 1)};
    co_return co_await send_frames(opcode, message);
  }

  // Writes one whole frame per message (masked, final), in order, while
  // holding the write gate. The frames are assembled in one buffer, so
  // frames that fit in it together leave in one socket write.
  asio::awaitable<support::Status> send_frames(
      std::uint8_t opcode, std::span<const std::span<const asio::const_buffer>> messages) {
    if (auto refused = state_.write_refusal(false)) co_return support::fail(std::move(*refused));
    if (!co_await gate_.acquire()) {
      co_return support::fail("websocket write: cancelled", WsErrc::connection_lost);
    }
    GateHold hold(*this);
    if (auto refused = state_.write_refusal(true)) co_return support::fail(std::move(*refused));

    std::size_t needed = 0;
    for (const auto& message : messages) {
      needed += wsframe::kMaxClientHeader + asio::buffer_size(message);
    }
    const std::size_t capacity = std::min(needed, kWriteBufferBytes);
    if (write_capacity_ < capacity) {
      write_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      write_capacity_ = capacity;
    }
    std::uint8_t* out = write_buffer_.get();
    std::size_t used = 0;
    hold.writing = true;
    for (const auto& message : messages) {
      // A header is written whole: flush first if it might not fit.
      if (write_capacity_ - used < wsframe::kMaxClientHeader) {
        if (auto ec = co_await write_socket(asio::buffer(out, used))) {
          co_return support::fail(state_.io_failed(ec, Op::write));
        }
        used = 0;
      }
      const std::uint32_t key = next_mask_key();
      used += wsframe::EncodeClientHeader(out + used, opcode, asio::buffer_size(message), key);
      std::uint64_t offset = 0;
      for (const auto& piece : message) {
        const auto* from = static_cast<const std::uint8_t*>(piece.data());
        std::size_t left = piece.size();
        while (left > 0) {
          const std::size_t n = std::min(left, write_capacity_ - used);
          wsframe::MaskCopy(out + used, from, n, key, offset);
          used += n;
          offset += n;
          from += n;
          left -= n;
          if (used == write_capacity_) {
            if (auto ec = co_await write_socket(asio::buffer(out, used))) {
              co_return support::fail(state_.io_failed(ec, Op::write));
            }
            used = 0;
          }
        }
      }
    }
    if (used > 0) {
      if (auto ec = co_await write_socket(asio::buffer(out, used))) {
        co_return support::fail(state_.io_failed(ec, Op::write));
      }
    }
    hold.writing = false;
    co_return support::Status{};
  }

  std::uint32_t next_mask_key() {
    // xorshift64*: masking keys need to vary, not to be secret (RFC 6455
    // requires them so that scripts cannot choose the bytes on the wire).
    mask_state_ ^= mask_state_ >> 12;
    mask_state_ ^= mask_state_ << 25;
    mask_state_ ^= mask_state_ >> 27;
    return static_cast<std::uint32_t>((mask_state_ * 0x2545F4914F6CDD1DULL) >> 32);
  }

  // ---- socket access --------------------------------------------------------

  // One read into `first`, continuing into `second`.
  asio::awaitable<std::pair<error_code, std::size_t>> read_socket(asio::mutable_buffer first,
                                                                  asio::mutable_buffer second) {
    if constexpr (kPlain) {
      const std::array<asio::mutable_buffer, 2> buffers{first, second};
      const std::size_t space = first.size() + second.size();
      error_code ec;
      std::size_t n = 0;
      if (!socket_drained_) {
        n = stream_.read_some(buffers, ec);
        socket_drained_ = ec == asio::error::would_block || ec == asio::error::try_again;
      }
      if (socket_drained_) {
        // asio's own read remembers the readiness its reactor saw since the
        // last one (a wait for readiness would miss data that came meanwhile).
        std::tie(ec, n) =
            co_await stream_.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
      }
      // A read that left room took everything there was: the next one waits
      // for readiness first instead of failing with "would block".
      socket_drained_ = !ec && n < space;
      co_return std::pair{ec, n};
    } else {
      co_return co_await stream_.read_some(first, second);
    }
  }

  asio::awaitable<error_code> write_socket(asio::const_buffer data) {
    if constexpr (kPlain) {
      error_code ec;
      const std::size_t n = stream_.write_some(data, ec);
      if (!ec && n == data.size()) co_return error_code{};
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      data += ec ? 0 : n;
      auto [write_ec, written] =
          co_await asio::async_write(stream_, data, asio::as_tuple(asio::use_awaitable));
      co_return write_ec;
    } else {
      co_return co_await stream_.write(data);
    }
  }

  // ---- the state's timer ----------------------------------------------------

  void arm_timer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      const TimerStep step = self->state_.on_timer(Clock::now());
      if (step.action == TimerStep::Action::close_now) {
        self->close_now();
        return;
      }
      if (step.action == TimerStep::Action::drop_link) {
        error_code ignored;
        self->socket().close(ignored);
      }
      if (step.arm_at) self->arm_timer(*step.arm_at);
    });
  }

  Stream stream_;
  asio::steady_timer timer_;
  WriteGate gate_;
  support::Waiter read_ended_;
  std::uint64_t mask_state_;
  WsClientState state_;

  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_capacity_{0};
  std::size_t read_begin_{0};
  std::size_t read_end_{0};
  bool socket_drained_{false};
  std::unique_ptr<std::uint8_t[]> write_buffer_;
  std::size_t write_capacity_{0};

  bool ping_in_progress_{false};
  std::function<void(std::string_view)> pong_handler_;
};

template <class Stream>
WebSocketConnPtr make_conn(Stream stream, Duration close_timeout,
                           std::span<const std::uint8_t> leftover) {
  auto conn = std::make_shared<FramedConn<Stream>>(std::move(stream), close_timeout);
  conn->start_frames(leftover);
  return conn;
}

}  // namespace

WebSocketConnPtr make_websocket_conn(PlainStream stream, Duration close_timeout,
                                     std::span<const std::uint8_t> leftover) {
  return make_conn(std::move(stream), close_timeout, leftover);
}

WebSocketConnPtr make_websocket_conn(TLSStream stream, Duration close_timeout,
                                     std::span<const std::uint8_t> leftover) {
  return make_conn(std::move(stream), close_timeout, leftover);
}

}  // namespace quorvantis::net::detail
