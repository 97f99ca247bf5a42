#pragma once

#include <memory>

#include "net/websocket_dial.hpp"
#include "streammux/byte_stream.hpp"

namespace quorvantis::wsconn {

// Largest read request: a larger buffer is refused, not truncated.
inline constexpr std::size_t kMaxReadSize = 65536;
// Largest write: one binary message.
inline constexpr std::size_t kMaxWriteSize = 1048576;

// A WebSocket connection seen as a byte stream: incoming binary messages are
// concatenated (text messages are dropped), every write leaves as exactly one
// binary message, and close sends a normal-closure close message (payload
// 03 E8) before the network connection is closed.
class WSConn final : public streammux::ByteStream {
 public:
  explicit WSConn(net::WebSocketConnPtr conn);

  boost::asio::any_io_executor get_executor() override { return executor_; }
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override;
  // The same stream as read_some(), as views into the connection's buffer.
  boost::asio::awaitable<support::Result<std::span<const std::uint8_t>>> read_view(
      std::size_t max) override;
  boost::asio::awaitable<support::Result<std::size_t>> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  // Several messages, assembled for one socket write where they fit.
  boost::asio::awaitable<support::Result<std::size_t>> write_batch(
      std::span<const std::span<const boost::asio::const_buffer>> units) override;
  boost::asio::awaitable<support::Status> close() override;
  void hold_reading(bool held) override {
    if (conn_) conn_->hold_read_deadline(held);
  }

 private:
  // Refuses units over the size limit, and any write without a connection.
  support::Status writable(std::span<const std::span<const boost::asio::const_buffer>> units) const;
  boost::asio::awaitable<support::Status> discard_text_message();

  net::WebSocketConnPtr conn_;
  boost::asio::any_io_executor executor_;
  // Scratch space for dropping text messages; made only when one arrives.
  std::unique_ptr<char[]> discard_;
};

// Wraps a connection; performs no input or output.
std::unique_ptr<WSConn> NewWSConn(net::WebSocketConnPtr conn);

}  // namespace quorvantis::wsconn
