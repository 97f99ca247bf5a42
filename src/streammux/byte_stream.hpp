#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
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

  // As read_some(), but returns the bytes as a view, valid until the next
  // read or close. Transports with a receive buffer of their own hand out
  // views into it and save a copy; this default reads into a buffer of
  // `max` bytes kept by the stream.
  virtual boost::asio::awaitable<support::Result<std::span<const std::uint8_t>>> read_view(
      std::size_t max) {
    if (view_capacity_ < max) {
      view_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(max);
      view_capacity_ = max;
    }
    auto got = co_await read_some(boost::asio::buffer(view_buffer_.get(), max));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return std::span<const std::uint8_t>(view_buffer_.get(), *got);
  }

  // Sends the concatenation of `buffers` as one unit (header and payload of
  // one frame). Returns the total count written.
  virtual boost::asio::awaitable<support::Result<std::size_t>> write(
      std::span<const boost::asio::const_buffer> buffers) = 0;

  // Sends each of `units` as one unit, in order: the same bytes and units as
  // one write() per unit. Transports that can hand several units to the
  // network in one system call override it. Returns the total count written.
  virtual boost::asio::awaitable<support::Result<std::size_t>> write_batch(
      std::span<const std::span<const boost::asio::const_buffer>> units) {
    std::size_t total = 0;
    for (const auto& unit : units) {
      auto written = co_await write(unit);
      if (!written) co_return std::unexpected(std::move(written.error()));
      total += *written;
    }
    co_return total;
  }

  // Told when the reader stops reading on purpose (its consumers are behind)
  // and when it reads again, so that a transport with a read deadline does
  // not count that time as the peer's silence.
  virtual void hold_reading(bool held) { (void)held; }

  // Ends the stream (for WebSocket: close message 1000, then the socket).
  virtual boost::asio::awaitable<support::Status> close() = 0;

 private:
  std::unique_ptr<std::uint8_t[]> view_buffer_;
  std::size_t view_capacity_{0};
};

}  // namespace quorvantis::streammux
