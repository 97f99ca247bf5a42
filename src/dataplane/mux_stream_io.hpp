#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "streammux/byte_stream.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

class StreamReader;

// A multiplexed stream seen as a byte stream, so packets can be framed on it
// and it can be wrapped (encryption). Reads go through `reader` when given,
// so bytes that arrived with the preface come first. Closing closes the
// stream. Both must outlive this view.
class MuxStreamIO final : public streammux::ByteStream {
 public:
  MuxStreamIO(boost::asio::any_io_executor executor, streammux::Stream& stream,
              StreamReader* reader = nullptr);

  boost::asio::any_io_executor get_executor() override { return executor_; }
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override;
  // The buffers go out as one write on the stream, so as few frames as fit
  // (one up to the frame size): on a byte stream a frame border carries no
  // meaning, and a frame costs a header and a pass through the sender.
  boost::asio::awaitable<support::Result<std::size_t>> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  // Every unit's bytes, in order, in one write (as write() above).
  boost::asio::awaitable<support::Result<std::size_t>> write_batch(
      std::span<const std::span<const boost::asio::const_buffer>> units) override;
  boost::asio::awaitable<support::Status> close() override;

 private:
  boost::asio::any_io_executor executor_;
  streammux::Stream& stream_;
  StreamReader* reader_;
  std::vector<std::uint8_t> gathered_;  // the pieces of one write, joined
};

}  // namespace quorvantis::dataplane
