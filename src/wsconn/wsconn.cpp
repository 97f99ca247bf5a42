#include "wsconn/wsconn.hpp"

namespace quorvantis::wsconn {

namespace asio = boost::asio;

namespace {

support::Error end_of_stream() { return support::from_code(support::Errc::end_of_stream); }

// Maps the closed conditions to end of stream and keeps every other error.
support::Error read_failure(support::Error error) {
  return net::IsConnClosed(error) ? end_of_stream() : std::move(error);
}

}  // namespace

// `conn_` is declared before `executor_` and so is set first; the executor has to come from the
// member because the parameter has been moved from by then.
WSConn::WSConn(net::WebSocketConnPtr conn)
    : conn_(std::move(conn)), executor_(conn_ ? conn_->get_executor() : asio::any_io_executor{}) {}

std::unique_ptr<WSConn> NewWSConn(net::WebSocketConnPtr conn) {
  return std::make_unique<WSConn>(std::move(conn));
}

// Reads on until the current message is done, so the next read starts at a new message. Needs a
// connection; errors come back unmapped, and the callers pass them through read_failure. The
// scratch buffer is kept for later text messages.
asio::awaitable<support::Status> WSConn::discard_text_message() {
  if (!discard_) discard_ = std::make_unique<char[]>(kMaxReadSize);
  while (!conn_->message_done()) {
    auto dropped = co_await conn_->read_some(asio::buffer(discard_.get(), kMaxReadSize));
    if (!dropped) co_return support::fail(std::move(dropped.error()));
  }
  co_return support::Status{};
}

asio::awaitable<support::Result<std::size_t>> WSConn::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() > kMaxReadSize) {
    co_return support::fail("requested buffer size exceeds maximum allowed");
  }
  if (!conn_) co_return support::fail(end_of_stream());
  for (;;) {
    auto got = co_await conn_->read_some(buffer);
    if (!got) co_return support::fail(read_failure(std::move(got.error())));
    // The type is known only after a read, so the first piece of a text message may already be in
    // the caller's buffer; the next pass reads over it.
    if (conn_->message_type() == net::WsMessageType::text) {
      // Nothing of a text message is ever delivered.
      auto dropped = co_await discard_text_message();
      if (!dropped) co_return support::fail(read_failure(std::move(dropped.error())));
      continue;
    }
    // Empty messages and empty frames are skipped; the end of a message is
    // never reported to the caller.
    if (*got == 0) continue;
    co_return *got;
  }
}

asio::awaitable<support::Result<std::span<const std::uint8_t>>> WSConn::read_view(std::size_t max) {
  // The limit itself is accepted: 65536 passes, 65537 is refused before the connection is touched.
  if (max > kMaxReadSize) {
    co_return support::fail("requested buffer size exceeds maximum allowed");
  }
  if (!conn_) co_return support::fail(end_of_stream());
  for (;;) {
    auto got = co_await conn_->read_view(max);
    if (!got) co_return support::fail(read_failure(std::move(got.error())));
    if (conn_->message_type() == net::WsMessageType::text) {
      auto dropped = co_await discard_text_message();
      if (!dropped) co_return support::fail(read_failure(std::move(dropped.error())));
      continue;
    }
    if (got->empty()) continue;
    co_return *got;
  }
}

// Size is checked before the connection, so an oversized unit gets the size error even when there
// is none. A unit counts as the sum of its buffers: two of 600000 bytes make 1200000 and are
// refused.
support::Status WSConn::writable(std::span<const std::span<const asio::const_buffer>> units) const {
  for (const auto& unit : units) {
    if (asio::buffer_size(unit) > kMaxWriteSize) {
      return support::fail("message size exceeds maximum allowed");
    }
  }
  if (!conn_) return support::fail(support::from_code(support::Errc::closed_pipe));
  return {};
}

asio::awaitable<support::Result<std::size_t>> WSConn::write(
    std::span<const asio::const_buffer> buffers) {
  if (auto refused = writable(std::span(&buffers, 1)); !refused) {
    co_return support::fail(std::move(refused.error()));
  }
  co_return co_await conn_->write_message(buffers, net::WsMessageType::binary);
}

asio::awaitable<support::Result<std::size_t>> WSConn::write_batch(
    std::span<const std::span<const asio::const_buffer>> units) {
  // One oversized unit refuses the whole batch before any of it is passed on.
  if (auto refused = writable(units); !refused) co_return support::fail(std::move(refused.error()));
  co_return co_await conn_->write_messages(units, net::WsMessageType::binary);
}

asio::awaitable<support::Status> WSConn::close() {
  if (!conn_) co_return support::Status{};
  // Normal closure, no reason: the close payload is 03 E8.
  co_return co_await conn_->close(1000, "");
}

}  // namespace quorvantis::wsconn
