#pragma once

// Copying between a multiplexed stream and a local TCP connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "dataplane/preface.hpp"
#include "dataplane/stream_tap.hpp"
#include "metrics/registry.hpp"
#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Whether an error is an ordinary end of a copy: none, or a code of the
// closed-connection family (end of stream, closed pipe or connection, reset,
// broken pipe, not connected), or a stream reset for stalling its session.
bool IsBenignCopyError(const support::Error* error);
inline bool IsBenignCopyError(const support::Error& error) { return IsBenignCopyError(&error); }

// The error of a TCP operation, worded "<op> tcp <addr>: <reason>"; end of
// data becomes end of stream.
support::Error tcp_error(std::string_view op, std::string_view address,
                         const boost::system::error_code& ec);

// Connects to `dst` ("host:port") with TCP_NODELAY set, within `limit`.
// Errors read "dial tcp <dst>: ..." ("... i/o timeout" when the limit passed).
boost::asio::awaitable<support::Result<boost::asio::ip::tcp::socket>> connect_backend(
    std::string dst, std::chrono::nanoseconds limit);

// Writes every byte the reader holds to `backend`.
boost::asio::awaitable<support::Status> flushBufferedBytes(StreamReader& reader,
                                                           boost::asio::ip::tcp::socket& backend,
                                                           const std::string& address);

// Half-closes the backend for writing; a failure is logged.
void closeWriteIfPossible(boost::asio::ip::tcp::socket& backend);
// Sends FIN on the stream; a failure is logged.
boost::asio::awaitable<void> closeWriteOrClose(streammux::Stream& stream);

// Copies both ways until both directions have ended, each ending with a
// half-close of its destination. Returns the first non-benign failure.
// A tap, when given, sees both directions' bytes.
boost::asio::awaitable<support::Status> bridgeStreamAndBackend(
    streammux::Stream& stream, StreamReader& reader, boost::asio::ip::tcp::socket& backend,
    const std::string& address, StreamTap* tap = nullptr, metrics::StreamBytes* bytes = nullptr);

// Size of the pooled buffers that backend data is read into while it flows.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

// Frees the copy buffers kept for reuse (called once no stream is served).
void ReleaseCopyBuffers();

// Copy buffers shared by all streams of the io thread: taken while data
// flows, given back before a copy waits for more.
class CopyBuffer {
 public:
  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  char* data() { return data_.get(); }
  static constexpr std::size_t size() { return kCopyBufferSize; }

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace quorvantis::dataplane
