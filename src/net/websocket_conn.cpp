// WebSocket connections over TCP or TLS, and the dial.
//
// The upgrade is an HTTP exchange (Boost.Beast's HTTP parser); the frames
// after it are read and written here. Incoming bytes land in one buffer per
// connection, so a single socket read can bring several messages, and the
// payload of a large frame is read straight into the caller's buffer, with
// whatever follows it going to the connection's buffer in the same read.
// Outgoing frames are masked while they are copied into one buffer, and each
// goes out in one socket write.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>

#include "net/proxy_env.hpp"
#include "net/tls_context.hpp"
#include "net/websocket_dial.hpp"
#include "net/websocket_frame.hpp"
#include "support/hostport.hpp"

namespace quorvantis::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

class WsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<WsErrc>(value)) {
      case WsErrc::close_received:
        return "websocket: close received";
      case WsErrc::close_sent:
        return "websocket: close sent";
      case WsErrc::closed_connection:
        return "use of closed network connection";
      case WsErrc::connection_lost:
        return "connection closed";
      case WsErrc::bad_handshake:
        return "websocket: bad handshake";
      case WsErrc::message_too_big:
        return "websocket: read limit exceeded";
      case WsErrc::busy:
        return "websocket: operation already in progress";
    }
    return "websocket: unknown error";
  }
};

// RFC 6455 names of the close codes, as shown in close errors.
const char* close_code_name(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
  }
  return nullptr;
}

std::string close_text(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (const char* name = close_code_name(code)) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

// strerror-style texts start with a capital; the rest of the system words
// them in lower case ("connection reset by peer").
std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool is_connection_lost(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::error::shut_down;
}

bool is_end_of_data(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Incoming bytes are read into this buffer; large payloads bypass it.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// Outgoing frames are assembled here, masked; a longer message leaves in
// pieces of this size (still one frame).
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
// A frame payload at least this long is read into the caller's buffer
// directly when nothing is buffered.
constexpr std::size_t kDirectReadMin = 4096;
// Pong and close replies must be written within this time.
constexpr auto kControlReplyLimit = std::chrono::seconds(1);

using PlainStream = tcp::socket;
using TLSStream = asio::ssl::stream<tcp::socket>;

// A one-shot wake-up for a task waiting on a condition of the connection.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
};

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
    Waiter waiter{asio::steady_timer(executor_, asio::steady_timer::time_point::max())};
    waiting_.push_back(&waiter);
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waiter.granted) co_return true;
    std::erase(waiting_, &waiter);
    co_return false;
  }

  void release() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;  // the gate stays busy: it passes to `next`
    next->timer.cancel();
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool granted{false};
  };
  asio::any_io_executor executor_;
  bool busy_{false};
  std::deque<Waiter*> waiting_;
};

// Random bytes from the kernel. The handshake key and the masking keys need
// to be unpredictable, not secret; OpenSSL's generator would initialise on
// first use and map a good part of libcrypto even for plain ws:// links.
bool random_bytes(void* out, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (!random_bytes(&seed, sizeof seed) || seed == 0) {
    seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) | 1;
  }
  return seed;
}

template <class Stream>
class FramedConn final : public WebSocketConn,
                         public std::enable_shared_from_this<FramedConn<Stream>> {
  static constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;

 public:
  template <class... Args>
  explicit FramedConn(Duration close_timeout, Args&&... args)
      : stream_(std::forward<Args>(args)...),
        deadline_timer_(stream_.get_executor()),
        close_timeout_(close_timeout),
        gate_(stream_.get_executor()),
        read_ended_(stream_.get_executor()),
        mask_state_(random_seed()) {}

  ~FramedConn() override {
    error_code ignored;
    socket().close(ignored);
  }

  Stream& stream() { return stream_; }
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
      // one system call and no trip through the scheduler.
      error_code ignored;
      stream_.non_blocking(true, ignored);
    }
  }

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  // ---- reading ------------------------------------------------------------

  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    if (read_error_) co_return support::fail(*read_error_);
    ReaderScope scope(*this);
    for (;;) {
      if (!frame_active_) {
        auto started = co_await begin_data_frame();
        if (!started) co_return support::fail(std::move(started.error()));
        if (frame_remaining_ == 0) {
          end_frame();
          co_return std::size_t{0};
        }
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), frame_remaining_));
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
        if (ec) co_return support::fail(record_read_error(classify(ec, "read")));
        got = std::min(n, want);
        read_end_ = n - got;
      } else {
        auto filled = co_await fill();
        if (!filled) co_return support::fail(std::move(filled.error()));
        continue;
      }
      frame_remaining_ -= got;
      if (frame_remaining_ == 0) end_frame();
      co_return got;
    }
  }

  asio::awaitable<support::Result<std::span<const std::uint8_t>>> read_view(
      std::size_t max) override {
    if (read_error_) co_return support::fail(*read_error_);
    ReaderScope scope(*this);
    for (;;) {
      if (!frame_active_) {
        auto started = co_await begin_data_frame();
        if (!started) co_return support::fail(std::move(started.error()));
        if (frame_remaining_ == 0) {
          end_frame();
          co_return std::span<const std::uint8_t>{};
        }
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(max, frame_remaining_));
      if (want == 0) co_return std::span<const std::uint8_t>{};
      if (read_begin_ == read_end_) {
        auto filled = co_await fill();
        if (!filled) co_return support::fail(std::move(filled.error()));
        continue;
      }
      const std::size_t got = std::min(want, read_end_ - read_begin_);
      const std::span<const std::uint8_t> view(read_buffer_.get() + read_begin_, got);
      read_begin_ += got;
      frame_remaining_ -= got;
      if (frame_remaining_ == 0) end_frame();
      co_return view;
    }
  }

  bool message_done() const override { return !in_message_; }
  WsMessageType message_type() const override { return message_type_; }

  asio::awaitable<support::Result<WsMessage>> read_message() override {
    WsMessage message;
    constexpr std::size_t kStep = 16 * 1024;
    do {
      const std::size_t old = message.data.size();
      message.data.resize(old + kStep);
      auto got = co_await read_some(asio::buffer(message.data.data() + old, kStep));
      if (!got) co_return support::fail(std::move(got.error()));
      message.data.resize(old + *got);
      message.type = message_type_;
    } while (in_message_);
    co_return message;
  }

  // ---- writing ------------------------------------------------------------

  asio::awaitable<support::Result<std::size_t>> write_message(
      std::span<const asio::const_buffer> buffers, WsMessageType type) override {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    auto sent = co_await send_frame(
        type == WsMessageType::binary ? wsframe::kBinary : wsframe::kText, buffers, total);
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
    if (close_sent_) {
      // The close message went out before: only the network connection is left.
      close_now();
      co_return support::Status{};
    }
    support::Status result;
    if (!read_error_ && !closed_locally_ && !write_error_) {
      asio::steady_timer timer(stream_.get_executor());
      timer.expires_after(close_timeout_);
      auto outcome = co_await (closing_handshake(code, std::move(reason)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
    }
    close_sent_ = true;
    close_now();
    co_return result;
  }

  void close_now() override {
    closed_locally_ = true;
    deadline_ = Clock::time_point::max();
    deadline_timer_.cancel();
    error_code ignored;
    socket().close(ignored);
    read_ended_.notify();
  }

  void set_read_limit(std::uint64_t bytes) override { read_limit_ = bytes; }

  void set_read_deadline(Clock::time_point deadline) override {
    deadline_ = deadline;
    if (deadline == Clock::time_point::max() || closed_locally_) return;
    // The watchdog wakes at its own expiry and re-checks the deadline, so a
    // deadline that only moves later needs no timer operation.
    if (!watchdog_armed_ || deadline < watchdog_expiry_) arm_watchdog(deadline);
  }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    pong_handler_ = std::move(handler);
  }

  std::optional<WsCloseStatus> received_close() const override { return received_close_; }

 private:
  // Marks a read in progress, so that close() knows someone will see the
  // peer's close message, and wakes close() when the read ends in failure.
  class ReaderScope {
   public:
    explicit ReaderScope(FramedConn& conn) : conn_(conn) { conn_.reader_active_ = true; }
    ~ReaderScope() {
      conn_.reader_active_ = false;
      if (conn_.read_error_) conn_.read_ended_.notify();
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
      if (writing_ && !conn_.write_error_) {
        conn_.write_error_.emplace("websocket write: frame cut short", WsErrc::connection_lost);
        conn_.close_now();
      }
      conn_.gate_.release();
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    bool writing_{false};

   private:
    FramedConn& conn_;
  };

  void end_frame() {
    frame_active_ = false;
    if (frame_fin_) in_message_ = false;
  }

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
    if (ec) co_return support::fail(record_read_error(classify(ec, "read")));
    read_end_ += n;
    co_return support::Status{};
  }

  std::span<const std::uint8_t> buffered() const {
    return {read_buffer_.get() + read_begin_, read_end_ - read_begin_};
  }

  // Reads frame headers, handling control frames, until a data frame starts.
  asio::awaitable<support::Status> begin_data_frame() {
    for (;;) {
      wsframe::FrameHeader header;
      std::string why;
      const auto parsed = wsframe::ParseServerHeader(buffered(), header, &why);
      if (parsed == wsframe::ParseStatus::need_more) {
        auto filled = co_await fill();
        if (!filled) co_return filled;
        continue;
      }
      if (parsed == wsframe::ParseStatus::protocol_error) {
        co_return co_await fail_read_with_close(1002, "websocket: protocol error: " + why);
      }
      if (wsframe::IsControl(header.opcode)) {
        const std::size_t whole = header.header_size + static_cast<std::size_t>(header.length);
        while (buffered().size() < whole) {
          auto filled = co_await fill();
          if (!filled) co_return filled;
        }
        const auto* at = read_buffer_.get() + read_begin_ + header.header_size;
        std::string payload(reinterpret_cast<const char*>(at), header.length);
        read_begin_ += whole;
        auto handled = co_await on_control(header.opcode, std::move(payload));
        if (!handled) co_return handled;
        continue;
      }
      if (header.opcode == wsframe::kContinuation) {
        if (!in_message_) {
          co_return co_await fail_read_with_close(1002,
                                                  "websocket: protocol error: continuation "
                                                  "frame without a message");
        }
      } else {
        if (in_message_) {
          co_return co_await fail_read_with_close(
              1002, "websocket: protocol error: new message inside a fragmented one");
        }
        in_message_ = true;
        message_type_ =
            header.opcode == wsframe::kText ? WsMessageType::text : WsMessageType::binary;
        message_bytes_ = 0;
      }
      message_bytes_ += header.length;
      if (read_limit_ != 0 && message_bytes_ > read_limit_) {
        co_return co_await fail_read_with_close(1009, "");
      }
      read_begin_ += header.header_size;
      frame_remaining_ = header.length;
      frame_fin_ = header.fin;
      frame_active_ = true;
      co_return support::Status{};
    }
  }

  asio::awaitable<support::Status> on_control(std::uint8_t opcode, std::string payload) {
    if (opcode == wsframe::kPong) {
      if (pong_handler_) pong_handler_(payload);
      co_return support::Status{};
    }
    if (opcode == wsframe::kPing) {
      if (close_sent_) co_return support::Status{};
      auto answered =
          co_await send_control_within(wsframe::kPong, payload, kControlReplyLimit, "pong");
      if (!answered && !answered.error().has(WsErrc::close_sent)) {
        co_return support::fail(record_read_error(std::move(answered.error())));
      }
      co_return support::Status{};
    }
    // A close message: status and reason, or no status at all (1005).
    if (payload.size() == 1) {
      co_return co_await fail_read_with_close(1002, "websocket: protocol error: bad close frame");
    }
    WsCloseStatus status{1005, ""};
    if (payload.size() >= 2) {
      status.code =
          (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      status.reason = payload.substr(2);
    }
    received_close_ = status;
    if (!close_sent_) {
      // The reply carries the same status and no reason; nothing follows it.
      std::string reply;
      if (status.code != 1005) reply = payload.substr(0, 2);
      co_await send_control_within(wsframe::kClose, reply, kControlReplyLimit, "close");
      close_sent_ = true;
      error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return support::fail(record_read_error(
        support::Error(close_text(status.code, status.reason), WsErrc::close_received)));
  }

  // Ends reading because of the peer's misbehaviour (or an oversized
  // message): the close message with `code` goes out, the link is dropped.
  asio::awaitable<support::Status> fail_read_with_close(int code, std::string text) {
    support::Error error =
        code == 1009 ? support::Error("websocket: read limit exceeded", WsErrc::message_too_big)
                     : support::Error(std::move(text));
    record_read_error(error);
    if (!close_sent_) {
      std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      co_await send_control_within(wsframe::kClose, payload, kControlReplyLimit, "close");
      close_sent_ = true;
    }
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return support::fail(std::move(error));
  }

  // Sends a close message, then waits for the peer's (bounded by the caller).
  asio::awaitable<support::Status> closing_handshake(int code, std::string reason) {
    std::string payload{static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
    payload += reason;
    const asio::const_buffer body(payload.data(), payload.size());
    auto sent = co_await send_frame(wsframe::kClose, std::span(&body, 1), payload.size());
    close_sent_ = true;
    if (!sent) {
      if (sent.error().has(WsErrc::close_sent)) co_return support::Status{};
      co_return support::fail(std::move(sent.error()));
    }
    if (read_error_) co_return support::Status{};
    char scratch[4096];
    if (reader_active_) {
      // The running read sees the peer's answer and wakes us when it ends.
      co_await read_ended_.wait();
    } else {
      for (;;) {
        auto got = co_await read_some(asio::buffer(scratch));
        if (!got) break;
      }
    }
    // The server closes the TCP connection after its answer; waiting for
    // that lets it finish its side of the handshake.
    if (received_close_ && received_close_->code != 1006) {
      for (;;) {
        auto [ec, n] = co_await read_socket(asio::buffer(scratch), {});
        if (ec) break;
      }
    }
    co_return support::Status{};
  }

  asio::awaitable<support::Status> send_control_within(std::uint8_t opcode,
                                                       const std::string& payload, Duration limit,
                                                       const char* what) {
    asio::steady_timer timer(stream_.get_executor());
    timer.expires_after(limit);
    const asio::const_buffer body(payload.data(), payload.size());
    auto outcome = co_await (send_frame(opcode, std::span(&body, 1), payload.size()) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      co_return support::fail("websocket " + std::string(what) + ": i/o timeout",
                              support::Errc::timeout);
    }
    auto sent = std::move(std::get<0>(outcome));
    if (!sent) co_return support::fail(std::move(sent.error()));
    co_return support::Status{};
  }

  // Writes one whole frame (masked, final) while holding the write gate.
  asio::awaitable<support::Status> send_frame(std::uint8_t opcode,
                                              std::span<const asio::const_buffer> buffers,
                                              std::size_t total) {
    if (write_error_) co_return support::fail(*write_error_);
    if (close_sent_ || (closed_locally_ && !read_error_)) co_return support::fail(closed_error());
    if (!co_await gate_.acquire()) {
      co_return support::fail("websocket write: cancelled", WsErrc::connection_lost);
    }
    GateHold hold(*this);
    if (write_error_) co_return support::fail(*write_error_);
    if (close_sent_ || closed_locally_) co_return support::fail(closed_error());

    const std::size_t capacity = std::min(wsframe::kMaxClientHeader + total, kWriteBufferBytes);
    if (write_capacity_ < capacity) {
      write_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      write_capacity_ = capacity;
    }
    std::uint8_t* out = write_buffer_.get();
    const std::uint32_t key = next_mask_key();
    std::size_t used = wsframe::EncodeClientHeader(out, opcode, total, key);
    std::uint64_t offset = 0;
    hold.writing_ = true;
    for (const auto& piece : buffers) {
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
            co_return support::fail(record_write_error(ec));
          }
          used = 0;
        }
      }
    }
    if (used > 0) {
      if (auto ec = co_await write_socket(asio::buffer(out, used))) {
        co_return support::fail(record_write_error(ec));
      }
    }
    hold.writing_ = false;
    co_return support::Status{};
  }

  support::Error closed_error() const {
    if (closed_locally_ && !close_sent_) {
      return support::Error("use of closed network connection", WsErrc::closed_connection);
    }
    return support::Error("websocket: close sent", WsErrc::close_sent);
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

  // One read into `first`, continuing into `second` (plain TCP only; a TLS
  // record is read into `first` alone).
  asio::awaitable<std::pair<error_code, std::size_t>> read_socket(asio::mutable_buffer first,
                                                                  asio::mutable_buffer second) {
    if constexpr (kPlain) {
      const std::array<asio::mutable_buffer, 2> buffers{first, second};
      const std::size_t space = first.size() + second.size();
      for (;;) {
        if (!socket_drained_) {
          error_code ec;
          const std::size_t n = stream_.read_some(buffers, ec);
          if (ec != asio::error::would_block && ec != asio::error::try_again) {
            // A read that left room took everything there was: the next one
            // waits for readiness first instead of failing with "would block".
            socket_drained_ = !ec && n < space;
            co_return std::pair{ec, n};
          }
        }
        socket_drained_ = false;
        auto [wait_ec] = co_await stream_.async_wait(tcp::socket::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return std::pair{wait_ec, std::size_t{0}};
      }
    } else {
      auto [ec, n] = co_await stream_.async_read_some(first, asio::as_tuple(asio::use_awaitable));
      co_return std::pair{ec, n};
    }
  }

  asio::awaitable<error_code> write_socket(asio::const_buffer data) {
    if constexpr (kPlain) {
      error_code ec;
      const std::size_t n = stream_.write_some(data, ec);
      if (!ec && n == data.size()) co_return error_code{};
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      data += ec ? 0 : n;
    }
    auto [ec, n] = co_await asio::async_write(stream_, data, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // ---- deadline -------------------------------------------------------------

  void arm_watchdog(Clock::time_point at) {
    watchdog_armed_ = true;
    watchdog_expiry_ = at;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      self->on_watchdog();
    });
  }

  void on_watchdog() {
    watchdog_armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      arm_watchdog(deadline_);
      return;
    }
    // The deadline passed: the pending or next read fails with a time-out.
    timed_out_ = true;
    error_code ignored;
    socket().close(ignored);
  }

  // ---- errors ---------------------------------------------------------------

  support::Error record_read_error(support::Error error) {
    if (!read_error_) read_error_.emplace(std::move(error));
    return *read_error_;
  }

  support::Error record_write_error(const error_code& ec) {
    if (!write_error_) write_error_.emplace(classify(ec, "write"));
    return *write_error_;
  }

  support::Error classify(const error_code& ec, const char* op) {
    if (timed_out_) {
      return support::Error("websocket " + std::string(op) + ": i/o timeout",
                            support::Errc::timeout);
    }
    if (closed_locally_) {
      return support::Error("use of closed network connection", WsErrc::closed_connection);
    }
    if (is_end_of_data(ec)) {
      if (std::string_view(op) == "read") {
        received_close_ = WsCloseStatus{1006, ""};
        return support::Error(close_text(1006, "unexpected EOF"), WsErrc::close_received);
      }
      return support::Error(std::string(op) + ": connection closed", WsErrc::connection_lost);
    }
    if (is_connection_lost(ec)) {
      return support::Error(std::string(op) + ": " + lower_first(ec.message()),
                            WsErrc::connection_lost);
    }
    return support::Error("websocket " + std::string(op) + ": " + lower_first(ec.message()),
                          std::error_code(ec));
  }

  Stream stream_;
  asio::steady_timer deadline_timer_;
  Duration close_timeout_;
  WriteGate gate_;
  Signal read_ended_;
  std::uint64_t mask_state_;

  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_capacity_{0};
  std::size_t read_begin_{0};
  std::size_t read_end_{0};
  bool socket_drained_{false};
  std::unique_ptr<std::uint8_t[]> write_buffer_;
  std::size_t write_capacity_{0};

  bool in_message_{false};
  WsMessageType message_type_{WsMessageType::binary};
  std::uint64_t message_bytes_{0};
  bool frame_active_{false};
  bool frame_fin_{false};
  std::uint64_t frame_remaining_{0};
  std::uint64_t read_limit_{0};
  bool reader_active_{false};

  Clock::time_point deadline_{Clock::time_point::max()};
  Clock::time_point watchdog_expiry_{};
  bool watchdog_armed_{false};
  bool timed_out_{false};
  bool closed_locally_{false};
  bool close_sent_{false};
  bool ping_in_progress_{false};
  std::optional<support::Error> read_error_;
  std::optional<support::Error> write_error_;
  std::optional<WsCloseStatus> received_close_;
  std::function<void(std::string_view)> pong_handler_;
};

using PlainConn = FramedConn<PlainStream>;
using TLSConn = FramedConn<TLSStream>;

struct DialTarget {
  bool tls{false};
  std::string host;  // without brackets
  std::string port;
  std::string path_and_query;
};

support::Result<DialTarget> parse_dial_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return support::fail("malformed ws or wss URL: " + parsed.error().message());
  DialTarget target;
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    target.tls = false;
  } else if (scheme == "wss") {
    target.tls = true;
  } else {
    return support::fail("malformed ws or wss URL");
  }
  std::string host = parsed->encoded_host().decode();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return support::fail("malformed ws or wss URL: missing host");
  target.host = host;
  target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                              : (target.tls ? "443" : "80");
  target.path_and_query =
      parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.path_and_query += "?" + std::string(parsed->encoded_query());
  return target;
}

support::Error dial_error(const error_code& ec, const std::string& what) {
  return support::Error(what + ": " + lower_first(ec.message()), std::error_code(ec));
}

void fill_response(WebSocketDialResponse* out, const http::response<http::string_body>& response) {
  if (out == nullptr || response.result_int() == 0) return;
  out->status = static_cast<int>(response.result_int());
  out->reason = std::string(response.reason());
  out->headers.clear();
  for (const auto& field : response) {
    out->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out->body = response.body();
}

// Beast's own helpers of its WebSocket handshake (header-only).
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(beast::detail::base64::encoded_size(size), '\0');
  out.resize(beast::detail::base64::encode(out.data(), data, size));
  return out;
}

support::Result<std::string> new_handshake_key() {
  unsigned char raw[16];
  if (!random_bytes(raw, sizeof raw))
    return support::fail("websocket: no random bytes for the key");
  return base64(raw, sizeof raw);
}

// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string expected_accept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context context;
  beast::detail::init(context);
  beast::detail::update(context, joined.data(), joined.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(context, digest);
  return base64(digest, sizeof digest);
}

bool has_token(std::string_view value, std::string_view token) {
  for (const auto& item : http::token_list(value)) {
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

// Largest upgrade answer read: its header, and the body of a refusal.
constexpr std::size_t kHandshakeAnswerLimit = 64 * 1024;

template <class Conn>
asio::awaitable<support::Result<WebSocketConnPtr>> upgrade(std::shared_ptr<Conn> conn,
                                                           const DialTarget& target,
                                                           const WebSocketDialOptions& options,
                                                           WebSocketDialResponse* response) {
  auto key = new_handshake_key();
  if (!key) co_return support::fail(std::move(key.error()));
  std::string host_header = target.host;
  bool default_port = target.port == (target.tls ? "443" : "80");
  if (!default_port || host_header.find(':') != std::string::npos) {
    host_header =
        default_port ? "[" + target.host + "]" : support::JoinHostPort(target.host, target.port);
  }
  http::request<http::empty_body> request{http::verb::get, target.path_and_query, 11};
  request.set(http::field::host, host_header);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, *key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : options.headers) request.insert(name, value);

  auto [write_ec, written] =
      co_await http::async_write(conn->stream(), request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return support::fail(dial_error(write_ec, "websocket handshake"));

  beast::flat_buffer buffer(kHandshakeAnswerLimit);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHandshakeAnswerLimit);
  parser.body_limit(kHandshakeAnswerLimit);
  auto [read_ec, read] = co_await http::async_read(conn->stream(), buffer, parser,
                                                   asio::as_tuple(asio::use_awaitable));
  if (read_ec && !parser.is_header_done()) {
    co_return support::fail(dial_error(read_ec, "websocket handshake"));
  }
  const auto& answer = parser.get();
  fill_response(response, answer);
  const bool accepted = !read_ec && answer.result() == http::status::switching_protocols &&
                        beast::iequals(answer[http::field::upgrade], "websocket") &&
                        has_token(answer[http::field::connection], "upgrade") &&
                        answer[http::field::sec_websocket_accept] == expected_accept(*key);
  if (!accepted) {
    std::string text = "websocket: bad handshake";
    if (answer.result_int() != 0) {
      text += fmt::format(" (HTTP {} {})", answer.result_int(), std::string(answer.reason()));
    }
    co_return support::fail(text, WsErrc::bad_handshake);
  }
  // Frames the server sent right behind its answer are already in `buffer`.
  const auto rest = buffer.data();
  conn->start_frames({static_cast<const std::uint8_t*>(rest.data()), rest.size()});
  co_return WebSocketConnPtr(std::move(conn));
}

asio::awaitable<support::Result<WebSocketConnPtr>> dial_steps(DialTarget target,
                                                              WebSocketDialOptions options,
                                                              WebSocketDialResponse* response) {
  auto executor = co_await asio::this_coro::executor;

  std::optional<ProxyEndpoint> proxy;
  if (options.proxy_from_environment) {
    auto found = ProxyFromEnvironment(target.tls ? "wss" : "ws", target.host, target.port);
    if (!found) co_return support::fail(std::move(found.error()));
    proxy = std::move(*found);
  }
  const std::string& connect_host = proxy ? proxy->host : target.host;
  const std::string& connect_port = proxy ? proxy->port : target.port;

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      connect_host, connect_port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    co_return support::fail(dial_error(resolve_ec, "dial tcp: lookup " + connect_host));
  }
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return support::fail(dial_error(
        connect_ec, "dial tcp " + support::JoinHostPort(connect_host, connect_port) + ": connect"));
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    auto tunnel =
        co_await ProxyConnect(socket, *proxy, support::JoinHostPort(target.host, target.port));
    if (!tunnel) co_return support::fail(std::move(tunnel.error()));
  }

  if (!target.tls) {
    auto conn = std::make_shared<PlainConn>(options.close_timeout, std::move(socket));
    co_return co_await upgrade(std::move(conn), target, options, response);
  }

  auto context = MakeClientTLSContext();
  if (!context) co_return support::fail(std::move(context.error()));
  auto conn = std::make_shared<TLSConn>(options.close_timeout, std::move(socket), *context);
  auto& tls = conn->stream();
  if (auto peer = ConfigureTLSPeer(tls.native_handle(), target.host); !peer) {
    co_return support::fail(std::move(peer.error()));
  }
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return support::fail(dial_error(tls_ec, "tls handshake"));
  co_return co_await upgrade(std::move(conn), target, options, response);
}

}  // namespace

const std::error_category& websocket_category() noexcept {
  static const WsCategory category;
  return category;
}

std::error_code make_error_code(WsErrc e) noexcept {
  return {static_cast<int>(e), websocket_category()};
}

bool IsConnClosed(const support::Error& error) {
  return error.has(WsErrc::close_received) || error.has(WsErrc::close_sent) ||
         error.has(WsErrc::closed_connection) || error.has(WsErrc::connection_lost) ||
         error.has(support::Errc::end_of_stream);
}

asio::awaitable<support::Result<WebSocketConnPtr>> DialWebSocket(std::string url,
                                                                 WebSocketDialOptions options,
                                                                 WebSocketDialResponse* response) {
  auto target = parse_dial_url(url);
  if (!target) co_return support::fail(std::move(target.error()));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor);
  limit.expires_after(options.handshake_timeout);
  auto outcome = co_await (dial_steps(std::move(*target), std::move(options), response) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return support::fail("dial: i/o timeout", support::Errc::timeout);
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace quorvantis::net
