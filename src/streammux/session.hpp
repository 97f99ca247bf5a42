#pragma once

// Client side of the version-1 stream multiplexer.
//
// API contract shared by the multiplexer and its users (the data plane). The
// implementation may add members and helpers, but these signatures are what
// callers rely on. Everything runs on one executor (the io thread); no locks
// are needed between tasks of the same session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "streammux/byte_stream.hpp"
#include "streammux/stall_guard.hpp"
#include "support/error.hpp"

namespace quorvantis::streammux {

// A session's settings. The defaults are the data plane's, except the
// keepalive's period and limit: the data plane takes those from the run's
// record (dataplane::DataPlaneMuxConfig), these serve the tests.
struct Config {
  int Version{1};
  bool KeepAliveDisabled{false};
  std::chrono::nanoseconds KeepAliveInterval{std::chrono::seconds(10)};
  std::chrono::nanoseconds KeepAliveTimeout{std::chrono::seconds(30)};
  int64_t MaxFrameSize{32768};
  int64_t MaxReceiveBuffer{4194304};
  int64_t MaxStreamBuffer{65536};
  // Limit for SYN and FIN frames to be written ("timeout" after it).
  std::chrono::nanoseconds ControlFrameTimeout{std::chrono::seconds(30)};
  // Resets a stream that holds up the whole session (stall_guard.hpp).
  StallGuardSettings StallGuard{};
};

// First rule broken, with its message; success when the config is usable.
support::Status VerifyConfig(const Config& config);

class SessionCore;  // shared state of a session, kept alive by its streams

// One multiplexed stream. Owned by the task that serves it; it keeps the
// session's state alive for as long as it exists. Destroying a stream that
// is still open ends it like close() does (FIN queued, unread data dropped)
// without waiting. A stream must outlive its pending operations; a cancelled
// operation ends with Errc::canceled (a PSH already being written is waited for).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual uint32_t id() const = 0;
  // Next bytes of the stream (at most buffer size), or an error:
  // Errc::end_of_stream after the peer's FIN and all data, Errc::closed_pipe
  // when the stream was closed, the session's read or protocol error.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  // Waits like read_some() and returns views of the unread bytes (at most
  // out.size() pieces, in order) instead of copying them; returns the count
  // of pieces, or read_some()'s errors. The bytes stay unread (and count
  // against the receive budget) until consume(), and the views stay valid
  // until then. One reader at a time.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_buffers(
      std::span<boost::asio::const_buffer> out) = 0;
  // Marks `n` bytes of the front as read.
  virtual void consume(std::size_t n) = 0;
  // Sends all of `data` as PSH frames of at most MaxFrameSize bytes, each
  // written before the next is queued. On failure only the error is returned
  // (frames written before it have reached the transport).
  virtual boost::asio::awaitable<support::Result<std::size_t>> write(
      boost::asio::const_buffer data) = 0;
  // Sends FIN once; the stream stays readable.
  virtual boost::asio::awaitable<support::Status> close_write() = 0;
  // Ends the stream both ways (sends FIN, drops unread data).
  virtual boost::asio::awaitable<support::Status> close() = 0;
  // Called once, with the count of bytes it held, when the session resets
  // this stream because its reader took no data while it held up every
  // other stream (stall_guard.hpp): by then its FIN is queued, its data
  // dropped, and reads fail with Errc::stream_reset. The owner closes its
  // side of the connection. Set it empty before what it refers to goes.
  virtual void set_reset_handler(std::function<void(std::size_t held)> handler) { (void)handler; }
};

using StreamPtr = std::unique_ptr<Stream>;

class Session {
 public:
  virtual ~Session() = default;
  // Waits for the next stream the peer opens.
  virtual boost::asio::awaitable<support::Result<StreamPtr>> accept() = 0;
  // Opens a stream towards the peer (odd ids from 3).
  virtual boost::asio::awaitable<support::Result<StreamPtr>> open() = 0;
  // Closes every stream and the transport; a second close fails with closed_pipe.
  virtual boost::asio::awaitable<support::Status> close() = 0;
  // True once closed: by its owner, by the keepalive, or at once when its
  // transport fails (read or write error, protocol error).
  virtual bool is_closed() const = 0;
  // Why the session closed itself: the transport's read or write error, the
  // protocol error, or the keepalive's silence (Errc::timeout). Nothing
  // while it runs or after its owner closed it.
  virtual const std::optional<support::Error>& failure() const = 0;
  // True while the session holds back reading the transport because its
  // readers have not taken their data (the receive budget is used up).
  virtual bool receive_held_back() const = 0;
  // Frames read from the peer so far, of every kind.
  virtual std::uint64_t frames_received() const = 0;
  // Streams currently in the session's table (for leak checks and tests).
  virtual std::size_t stream_count() const = 0;
};

// A session and its one owner (not shared).
using OwnedSession = std::unique_ptr<Session>;

// Validates `config` and starts the session's tasks on the transport's
// executor. The session owns the transport.
support::Result<OwnedSession> Client(std::unique_ptr<ByteStream> transport, const Config& config);

}  // namespace quorvantis::streammux
