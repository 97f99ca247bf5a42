#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <span>

#include "support/error.hpp"

namespace quorvantis::streammux {

// The transport under a multiplexed session: an ordered, reliable byte
// stream in which every write leaves as one unit (one WebSocket message for
// the data plane). Implemented by wsconn::WSConn and by test peers.
//
// One task reads while another writes; reads and writes are each issued by
// one task at a time. Everything runs on the executor returned by
// get_executor().
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // Delivers at least one byte, or an error. An orderly end of the stream is
  // an error carrying support::Errc::end_of_stream.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;

  // Sends the concatenation of `buffers` as one unit (header and payload of
  // one frame). Returns the total count written.
  virtual boost::asio::awaitable<support::Result<std::size_t>> write(
      std::span<const boost::asio::const_buffer> buffers) = 0;

  // Ends the stream (for WebSocket: close message 1000, then the socket).
  virtual boost::asio::awaitable<support::Status> close() = 0;
};

}  // namespace quorvantis::streammux
