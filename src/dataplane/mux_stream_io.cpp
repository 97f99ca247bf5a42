#include "dataplane/mux_stream_io.hpp"

#include "dataplane/preface.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Result;
using support::Status;

MuxStreamIO::MuxStreamIO(asio::any_io_executor executor, streammux::Stream& stream,
                         StreamReader* reader)
    : executor_(std::move(executor)), stream_(stream), reader_(reader) {}

asio::awaitable<Result<std::size_t>> MuxStreamIO::read_some(asio::mutable_buffer buffer) {
  if (reader_ != nullptr) co_return co_await reader_->read_some(buffer);
  co_return co_await stream_.read_some(buffer);
}

asio::awaitable<Result<std::size_t>> MuxStreamIO::write(
    std::span<const asio::const_buffer> buffers) {
  if (buffers.size() == 1) {
    if (buffers[0].size() == 0) co_return std::size_t{0};
    co_return co_await stream_.write(buffers[0]);
  }
  const std::span<const asio::const_buffer> unit[] = {buffers};
  co_return co_await write_batch(unit);
}

asio::awaitable<Result<std::size_t>> MuxStreamIO::write_batch(
    std::span<const std::span<const asio::const_buffer>> units) {
  // One copy of a datagram's few pieces costs far less than a frame each.
  gathered_.clear();
  for (const auto& unit : units) {
    for (const auto& piece : unit) {
      const auto* data = static_cast<const std::uint8_t*>(piece.data());
      gathered_.insert(gathered_.end(), data, data + piece.size());
    }
  }
  if (gathered_.empty()) co_return std::size_t{0};
  co_return co_await stream_.write(asio::buffer(gathered_));
}

asio::awaitable<Status> MuxStreamIO::close() { co_return co_await stream_.close(); }

}  // namespace quorvantis::dataplane
