#include "dataplane/bridge.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "net/websocket_dial.hpp"
#include "support/hostport.hpp"
#include "support/logger.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using support::Errc;
using support::Error;
using support::Result;
using support::Status;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string lower_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Free copy buffers of the io thread, kept for reuse up to a small count.
std::vector<std::unique_ptr<char[]>>& free_buffers() {
  thread_local std::vector<std::unique_ptr<char[]>> buffers;
  return buffers;
}
constexpr std::size_t kKeptFreeBuffers = 32;

}  // namespace

void ReleaseIdleMemory() {
  // A burst of connections can leave many megabytes of freed buffers inside
  // the heap; give them back once nothing flows any more, but not more than
  // once a second when short connections come and go.
  using clock = std::chrono::steady_clock;
  thread_local clock::time_point last_release{};
  const auto now = clock::now();
  if (last_release != clock::time_point{} && now - last_release < std::chrono::seconds(1)) return;
  last_release = now;
  free_buffers().clear();
  malloc_trim(0);
}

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
  if (error == nullptr) return true;
  if (error->has(Errc::end_of_stream) || error->has(Errc::closed_pipe) ||
      error->has(net::WsErrc::closed_connection)) {
    return true;
  }
  for (const Error* e = error; e != nullptr; e = e->cause()) {
    auto code = e->code();
    if (code == std::errc::connection_reset || code == std::errc::broken_pipe) return true;
  }
  const std::string& text = error->message();
  for (const char* benign : {"use of closed network connection", "closed pipe", "broken pipe",
                             "connection reset by peer", "stream closed", "EOF"}) {
    if (text.find(benign) != std::string::npos) return true;
  }
  return false;
}

Error tcpError(std::string_view op, std::string_view address, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return support::from_code(Errc::end_of_stream);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error(
        std::string(op) + " tcp " + std::string(address) + ": use of closed network connection",
        net::WsErrc::closed_connection);
  }
  return Error(std::string(op) + " tcp " + std::string(address) + ": " + lower_first(ec.message()),
               std::error_code(ec));
}

asio::awaitable<Result<tcp::socket>> connectBackend(std::string dst,
                                                    std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto split = support::SplitHostPort(dst);
  if (!split) co_return support::fail(support::wrap("dial tcp", std::move(split.error())));
  tcp::socket socket(executor);
  auto attempt = [&]() -> asio::awaitable<Status> {
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
        split->host, split->port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
      co_return support::fail(
          Error("dial tcp: lookup " + split->host + ": " + lower_first(resolve_ec.message()),
                std::error_code(resolve_ec)));
    }
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
      co_return support::fail(
          Error("dial tcp " + dst + ": connect: " + lower_first(connect_ec.message()),
                std::error_code(connect_ec)));
    }
    co_return Status{};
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
  if (ec) co_return support::fail(tcpError("write", address, ec));
  co_return Status{};
}

void closeWriteIfPossible(tcp::socket& backend) {
  boost::system::error_code ec;
  backend.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) support::logf("closeWriteIfPossible: shutdown: {}", lower_first(ec.message()));
}

asio::awaitable<void> closeWriteOrClose(streammux::Stream& stream) {
  auto closed = co_await stream.close_write();
  if (!closed) support::logf("closeWriteOrClose: {}", closed.error().message());
}

namespace {

Status report(Status copied) {
  if (!copied && IsBenignCopyError(copied.error())) return Status{};
  return copied;
}

// Backend to stream. Waits for readability without a buffer, so an idle
// connection holds none; a pooled buffer serves while data flows.
asio::awaitable<Status> copy_backend_to_stream(tcp::socket& backend, streammux::Stream& stream,
                                               const std::string& address) {
  for (;;) {
    auto [wait_ec] =
        co_await backend.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return support::fail(tcpError("read", address, wait_ec));
    CopyBuffer buffer;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = backend.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return support::fail(tcpError("read", address, ec));
      auto written = co_await stream.write(asio::buffer(buffer.data(), n));
      if (!written) co_return support::fail(std::move(written.error()));
      // A short read drained the socket: wait for readiness instead of
      // paying for a read that would only say "would block". Waiting
      // re-arms the descriptor, so bytes that came meanwhile still wake it.
      if (n < buffer.size()) break;
    }
  }
}

asio::awaitable<Status> write_backend(tcp::socket& backend, asio::const_buffer first,
                                      asio::const_buffer second, const std::string& address) {
  std::array<asio::const_buffer, 2> buffers{first, second};
  const std::size_t total = first.size() + second.size();
  // The socket is non-blocking: a send that the kernel takes whole completes
  // here, without an asynchronous operation and its trip through the
  // scheduler; whatever it leaves goes out asynchronously.
  boost::system::error_code direct_ec;
  std::size_t sent = backend.write_some(buffers, direct_ec);
  if (direct_ec && direct_ec != asio::error::would_block && direct_ec != asio::error::try_again) {
    co_return support::fail(tcpError("write", address, direct_ec));
  }
  if (direct_ec) sent = 0;
  if (sent == total) co_return Status{};
  std::array<asio::const_buffer, 2> remaining{first, second};
  for (auto& b : remaining) {
    const std::size_t skip = std::min(sent, b.size());
    b += skip;
    sent -= skip;
  }
  auto [ec, n] =
      co_await asio::async_write(backend, remaining, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return support::fail(tcpError("write", address, ec));
  co_return Status{};
}

// Stream to backend. Every read is written before the next one, so nothing
// the relay sent waits for more data to come. An idle stream waits with a
// small buffer; once a read brings at least that much, data flows, and the
// stream reads into a pooled buffer, which receives payloads straight from
// the multiplexer (no detour through its queue). A read smaller than the
// small buffer means light traffic: the pooled buffer goes back.
asio::awaitable<Status> copy_stream_to_backend(StreamReader& reader, tcp::socket& backend,
                                               const std::string& address) {
  // The preface buffer has been flushed; its memory is given back.
  std::size_t preface_size = 0;
  reader.release_buffer(preface_size).reset();
  constexpr std::size_t small_size = kIdleReadSize;
  auto small = std::make_unique_for_overwrite<char[]>(small_size);
  streammux::Stream& stream = reader.stream();
  std::optional<CopyBuffer> big;
  for (;;) {
    const asio::mutable_buffer into =
        big ? asio::buffer(big->data(), big->size()) : asio::buffer(small.get(), small_size);
    auto got = co_await stream.read_some(into);
    if (!got) co_return support::fail(std::move(got.error()));
    const std::size_t n = *got;
    auto written = co_await write_backend(backend, asio::buffer(into.data(), n), {}, address);
    if (!written) co_return written;
    if (n < small_size) {
      big.reset();
    } else if (!big) {
      big.emplace();
    }
  }
}

asio::awaitable<Status> backend_to_stream_direction(tcp::socket& backend, streammux::Stream& stream,
                                                    const std::string& address) {
  auto copied = co_await copy_backend_to_stream(backend, stream, address);
  co_await closeWriteOrClose(stream);
  co_return report(std::move(copied));
}

asio::awaitable<Status> stream_to_backend_direction(StreamReader& reader, tcp::socket& backend,
                                                    const std::string& address) {
  auto copied = co_await copy_stream_to_backend(reader, backend, address);
  closeWriteIfPossible(backend);
  co_return report(std::move(copied));
}

}  // namespace

asio::awaitable<Status> bridgeStreamAndBackend(streammux::Stream& stream, StreamReader& reader,
                                               tcp::socket& backend, const std::string& address) {
  auto executor = co_await asio::this_coro::executor;
  // Reads of the backend are tried without blocking once it is readable.
  boost::system::error_code ignored;
  backend.non_blocking(true, ignored);
  auto [order, ex0, r0, ex1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, backend_to_stream_direction(backend, stream, address),
                         asio::deferred),
          asio::co_spawn(executor, stream_to_backend_direction(reader, backend, address),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (ex0) std::rethrow_exception(ex0);
  if (ex1) std::rethrow_exception(ex1);
  Status& first = order[0] == 0 ? r0 : r1;
  Status& second = order[0] == 0 ? r1 : r0;
  if (!first) {
    if (!second && !IsBenignCopyError(second.error())) {
      support::logf("bridgeStreamAndBackend secondary error: {}", second.error().message());
    }
    co_return first;
  }
  if (!second && !IsBenignCopyError(second.error())) {
    support::logf("bridgeStreamAndBackend secondary error: {}", second.error().message());
  }
  co_return second;
}

}  // namespace quorvantis::dataplane
