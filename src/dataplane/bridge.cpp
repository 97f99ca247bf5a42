#include "dataplane/bridge.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "net/websocket_dial.hpp"
#include "support/condition.hpp"
#include "support/hostport.hpp"
#include "support/logger.hpp"
#include "support/platform_errors.hpp"
#include "support/strings.hpp"
#include "support/waiter.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using support::Errc;
using support::Error;
using support::Result;
using support::Status;
using namespace asio::experimental::awaitable_operators;

namespace {

// Free copy buffers of the io thread, kept for reuse up to a small count.
std::vector<std::unique_ptr<char[]>>& free_buffers() {
  thread_local std::vector<std::unique_ptr<char[]>> buffers;
  return buffers;
}
constexpr std::size_t kKeptFreeBuffers = 32;

}  // namespace

void ReleaseCopyBuffers() { free_buffers().clear(); }

CopyBuffer::CopyBuffer() {
  auto& pool = free_buffers();
  if (pool.empty()) {
    data_ = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  } else {
    data_ = std::move(pool.back());
    pool.pop_back();
  }
}

CopyBuffer::~CopyBuffer() {
  auto& pool = free_buffers();
  if (data_ && pool.size() < kKeptFreeBuffers) pool.push_back(std::move(data_));
}

bool IsBenignCopyError(const Error* error) {
  // A side that ended or closed is how a copy normally stops; a stream reset
  // for stalling its session has had its warning already.
  return error == nullptr || support::has_condition(*error, support::Cond::connection_closed) ||
         error->has(Errc::stream_reset);
}

Error tcp_error(std::string_view op, std::string_view address,
                const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return support::from_code(Errc::end_of_stream);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(
        std::string(op) + " tcp " + std::string(address) + ": use of closed network connection",
        net::WsErrc::closed_connection);
  }
  return Error(
      std::string(op) + " tcp " + std::string(address) + ": " + support::lower_first(ec.message()),
      std::error_code(ec));
}

asio::awaitable<Result<tcp::socket>> connect_backend(std::string dst,
                                                     std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // The destination comes from the relay: read it strictly, so a port past
  // 65535 or a NUL cannot make the client connect somewhere else than named.
  auto split = support::ParseHostPort(dst);
  if (!split) co_return support::fail(support::wrap("dial tcp", std::move(split.error())));
  if (split->port == 0) {
    co_return support::fail("dial tcp " + support::EscapeControl(dst) + ": port 0 refused");
  }
  tcp::socket socket(executor);
  auto attempt = [&]() -> asio::awaitable<Status> {
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        split->host, split->port_text(), tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
      co_return support::fail(Error(
          "dial tcp: lookup " + split->host + ": " + support::lower_first(resolve_ec.message()),
          std::error_code(resolve_ec)));
    }
    // Each address in turn. Opening the socket is a step of its own: when no
    // descriptor is left it fails with its own code, which says nothing
    // about the destination, and the other addresses would fail the same.
    boost::system::error_code connect_ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      boost::system::error_code open_ec;
      socket.close(open_ec);
      socket.open(entry.endpoint().protocol(), open_ec);
      if (open_ec) {
        co_return support::fail(
            Error("dial tcp " + dst + ": socket: " + support::lower_first(open_ec.message()),
                  std::error_code(open_ec)));
      }
      std::tie(connect_ec) =
          co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      if (!connect_ec) co_return Status{};
      // Reached and reset at once: served like Linux serves it, as a
      // connection whose first read or write ends it.
      if (connect_ec.category() == boost::system::system_category() &&
          support::platform::IsResetWhileConnecting(connect_ec.value())) {
        support::log_debug("dial tcp {}: reset by the backend while connecting",
                           support::EscapeControl(dst));
        co_return Status{};
      }
    }
    co_return support::fail(
        Error("dial tcp " + dst + ": connect: " + support::lower_first(connect_ec.message()),
              std::error_code(connect_ec)));
  };
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  auto outcome = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return support::fail("dial tcp " + dst + ": i/o timeout", Errc::timeout);
  }
  auto connected = std::get<0>(std::move(outcome));
  if (!connected) co_return support::fail(std::move(connected.error()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

asio::awaitable<Status> flushBufferedBytes(StreamReader& reader, tcp::socket& backend,
                                           const std::string& address) {
  if (reader.buffered() == 0) co_return Status{};
  auto [ec, n] = co_await asio::async_write(backend, reader.buffered_bytes(),
                                            asio::as_tuple(asio::use_awaitable));
  reader.consume(n);
  if (ec) co_return support::fail(tcp_error("write", address, ec));
  co_return Status{};
}

void closeWriteIfPossible(tcp::socket& backend) {
  boost::system::error_code ec;
  backend.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) return;
  // A backend that has gone already is how many connections end.
  if (std::error_code(ec) == support::Cond::connection_closed) {
    support::log_debug("closeWriteIfPossible: shutdown: {}", support::lower_first(ec.message()));
  } else {
    support::logf("closeWriteIfPossible: shutdown: {}", support::lower_first(ec.message()));
  }
}

asio::awaitable<void> closeWriteOrClose(streammux::Stream& stream) {
  auto closed = co_await stream.close_write();
  // A cancelled stream (the run is ending) is not a failure to report; its
  // FIN goes out when the stream is dropped.
  if (!closed && !closed.error().has(Errc::canceled)) {
    if (IsBenignCopyError(&closed.error())) {
      support::log_debug("closeWriteOrClose: {}", closed.error().message());
    } else {
      support::logf("closeWriteOrClose: {}", closed.error().message());
    }
  }
}

namespace {

Status report(Status copied) {
  if (!copied && IsBenignCopyError(copied.error())) return Status{};
  return copied;
}

// Backend to stream, then FIN on the stream. Waits for readability without
// a buffer, so an idle connection holds none; a pooled buffer serves while
// data flows. One coroutine from start to FIN: an idle stream keeps this
// frame only, not a wrapper's as well.
asio::awaitable<Status> backend_to_stream(tcp::socket& backend, streammux::Stream& stream,
                                          const std::string& address, StreamTap* tap,
                                          metrics::StreamBytes* bytes) {
  Status copied;
  bool open = true;
  while (open) {
    auto [wait_ec] =
        co_await backend.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) {
      copied = support::fail(tcp_error("read", address, wait_ec));
      break;
    }
    CopyBuffer buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = backend.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        copied = support::fail(tcp_error("read", address, ec));
        open = false;
        break;
      }
      if (bytes != nullptr) bytes->out += n;
      auto written = co_await stream.write(asio::buffer(buffer.data(), n));
      if (!written) {
        copied = support::fail(std::move(written.error()));
        open = false;
        break;
      }
      // Shown after the write, from the same buffer: the answer leaves
      // before the tap parses it, so the tap adds nothing to its way.
      if (tap != nullptr) tap->from_backend(asio::buffer(buffer.data(), n));
      // A short read drained the socket: wait for readiness instead of
      // paying for a read that would only say "would block". Waiting
      // re-arms the descriptor, so bytes that came meanwhile still wake it.
      if (n < buffer.size()) break;
    }
  }
  co_await closeWriteOrClose(stream);
  co_return report(std::move(copied));
}

// Most pieces of queued stream data written to the backend at once.
constexpr std::size_t kMaxPieces = 8;

// Writes some of `pieces` to the backend; returns the count written. Each
// write is consumed before the next, so a backend that reads slowly shows
// its progress to the stall guard as it goes, not once per batch.
// `backend_full` says that the last write was short: the next one then goes
// straight to waiting (Asio still tries it first) instead of failing with
// "would block" first.
asio::awaitable<Result<std::size_t>> write_backend(tcp::socket& backend,
                                                   std::span<const asio::const_buffer> pieces,
                                                   const std::string& address, bool& backend_full) {
  const std::size_t total = asio::buffer_size(pieces);
  if (!backend_full) {
    // The socket is non-blocking: a send that the kernel takes completes
    // here, without an asynchronous operation and its trip through the
    // scheduler.
    boost::system::error_code direct_ec;
    const std::size_t sent = backend.write_some(pieces, direct_ec);
    if (!direct_ec) {
      backend_full = sent < total;
      co_return sent;
    }
    if (direct_ec != asio::error::would_block && direct_ec != asio::error::try_again) {
      co_return support::fail(tcp_error("write", address, direct_ec));
    }
  }
  auto [ec, n] = co_await backend.async_write_some(pieces, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return support::fail(tcp_error("write", address, ec));
  backend_full = n < total;
  co_return n;
}

// Shows `tap` the first `n` bytes of `pieces`.
void show_written(StreamTap& tap, std::span<const asio::const_buffer> pieces, std::size_t n) {
  std::array<asio::const_buffer, kMaxPieces> taken;
  std::size_t count = 0;
  for (const asio::const_buffer& piece : pieces) {
    if (n == 0) break;
    const std::size_t size = std::min(n, piece.size());
    taken[count++] = asio::const_buffer(piece.data(), size);
    n -= size;
  }
  tap.to_backend(std::span<const asio::const_buffer>(taken.data(), count));
}

// Stream to backend, then a half-close of the backend. The stream's queued
// bytes are written from the multiplexer's blocks in place, and every read
// is written before the next one, so nothing the relay sent waits for more
// data to come. An idle stream waits without any buffer of its own.
asio::awaitable<Status> stream_to_backend(StreamReader& reader, tcp::socket& backend,
                                          const std::string& address, StreamTap* tap,
                                          metrics::StreamBytes* bytes) {
  // The preface buffer has been flushed; its memory is given back.
  std::size_t preface_size = 0;
  reader.release_buffer(preface_size).reset();
  streammux::Stream& stream = reader.stream();
  std::array<asio::const_buffer, kMaxPieces> pieces;
  Status copied;
  bool backend_full = false;
  for (;;) {
    auto got = co_await stream.read_buffers(pieces);
    if (!got) {
      copied = support::fail(std::move(got.error()));
      break;
    }
    const std::span<const asio::const_buffer> queued(pieces.data(), *got);
    auto written = co_await write_backend(backend, queued, address, backend_full);
    // A short write leaves the rest queued for the next round: the tap is
    // shown only what the backend took, so that no byte is seen twice.
    if (tap != nullptr && written) show_written(*tap, queued, *written);
    if (bytes != nullptr && written) bytes->in += *written;
    // Consumed after the write, which reads the bytes in place.
    stream.consume(written ? *written : asio::buffer_size(queued));
    if (!written) {
      copied = support::fail(std::move(written.error()));
      break;
    }
  }
  closeWriteIfPossible(backend);
  co_return report(std::move(copied));
}

}  // namespace

namespace {

// The one task in the data plane whose completion handler writes into the
// frame of the coroutine that started it. That is safe only because the
// starter never returns, nor lets an exception out, before join() has seen
// the handler run; this class is the single place that does it, and
// bridgeStreamAndBackend its single user. A parallel group (`&&`) would keep
// two spawned frames and the group's state alive for every idle stream; this
// keeps the child's frame and this object (in the starter's frame) only.
class JoinedTask {
 public:
  JoinedTask() = default;
  JoinedTask(const JoinedTask&) = delete;
  JoinedTask& operator=(const JoinedTask&) = delete;

  void start(const asio::any_io_executor& executor, asio::awaitable<Status> child) {
    asio::co_spawn(executor, std::move(child), [this](std::exception_ptr failure, Status result) {
      failure_ = std::move(failure);
      result_.emplace(std::move(result));
      done_.set();
    });
  }

  bool ended() const { return result_.has_value(); }

  // Waits for the child's end, however the caller is doing: cancellation of
  // the calling task does not end this wait (throw_if_cancelled must be off
  // in that task); `stop_child` is called once when the caller has been
  // cancelled, so that the child ends soon. Rethrows the child's exception.
  template <class StopChild>
  asio::awaitable<Status> join(StopChild stop_child) {
    bool stopped = false;
    while (!result_) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (!stopped && state.cancelled() != asio::cancellation_type::none) {
        stopped = true;
        stop_child();
      }
      (void)co_await done_.wait();
    }
    if (failure_) std::rethrow_exception(failure_);
    co_return std::move(*result_);
  }

 private:
  std::optional<Status> result_;
  std::exception_ptr failure_;
  support::Event done_;
};

}  // namespace

asio::awaitable<Status> bridgeStreamAndBackend(streammux::Stream& stream, StreamReader& reader,
                                               tcp::socket& backend, const std::string& address,
                                               StreamTap* tap, metrics::StreamBytes* bytes) {
  auto executor = co_await asio::this_coro::executor;
  // Cancelled (its accept loop is stopping), the stream still joins its
  // second direction before it returns: errors are values from here on.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Reads of the backend are tried without blocking once it is readable.
  boost::system::error_code ignored;
  backend.non_blocking(true, ignored);

  // A stream that held up its whole session, its backend taking none of its
  // data, is reset by the multiplexer: its backend is closed here (both
  // directions end as if it had closed) and the target named once.
  struct ResetHandler {
    streammux::Stream& stream;
    ~ResetHandler() { stream.set_reset_handler(nullptr); }
  } reset_handler{stream};
  stream.set_reset_handler([&backend, &address](std::size_t held) {
    const std::string target = support::EscapeControl(address);
    support::logf({.target = target},
                  "[WARN] stream to {} reset: its local side stopped reading with {} bytes "
                  "unread, holding up every other stream",
                  target, held);
    // Its unread data would keep an orderly close waiting for good: when
    // the socket is closed (explicitly, see serveIncomingStream) the
    // backend gets a reset instead.
    boost::system::error_code not_open;
    backend.set_option(asio::socket_base::linger(true, 0), not_open);
    backend.cancel(not_open);
  });

  // Backend to stream runs as a task of its own and this coroutine copies
  // the other way, then joins it. Both refer to `stream`, `backend` and
  // `address`, which outlive the join.
  JoinedTask backend_task;
  backend_task.start(executor, backend_to_stream(backend, stream, address, tap, bytes));
  Status stream_side;
  std::exception_ptr stream_failure;
  try {
    stream_side = co_await stream_to_backend(reader, backend, address, tap, bytes);
  } catch (...) {
    stream_failure = std::current_exception();
  }
  const bool backend_first = backend_task.ended();
  // A cancelled stream stops waiting for its backend: the backend-to-stream
  // direction then ends as if the backend had closed, and sends its FIN.
  Status backend_side = co_await backend_task.join([&backend] {
    // Its unread data would keep an orderly close waiting for good: when
    // the socket is closed (explicitly, see serveIncomingStream) the
    // backend gets a reset instead.
    boost::system::error_code not_open;
    backend.set_option(asio::socket_base::linger(true, 0), not_open);
    backend.cancel(not_open);
  });
  if (stream_failure) std::rethrow_exception(stream_failure);

  Status& first = backend_first ? backend_side : stream_side;
  Status& second = backend_first ? stream_side : backend_side;
  if (!second && !IsBenignCopyError(second.error())) {
    support::logf("bridgeStreamAndBackend secondary error: {}",
                  support::EscapeControl(second.error().message()));
  }
  if (!first) co_return std::move(first);
  co_return std::move(second);
}

}  // namespace quorvantis::dataplane
