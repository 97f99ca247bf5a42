/*
 * Passes reads, writes and closing on to one multiplexed stream. With a reader set, reads go
 * through it, so the bytes it buffered behind the preface come out before the stream's own.
 */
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
  std::size_t total = 0;
  for (const auto& piece : buffers) {
    // An empty piece would otherwise cause a write of no bytes.
    if (piece.size() == 0) continue;
    auto wrote = co_await stream_.write(piece);
    // Pieces sent before a failure stay sent; their count is not returned.
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    total += *wrote;
  }
  co_return total;
}

asio::awaitable<Status> MuxStreamIO::close() { co_return co_await stream_.close(); }

}  // namespace quorvantis::dataplane
