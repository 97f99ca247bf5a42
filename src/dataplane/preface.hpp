#pragma once

// The stream preface (one line of compact JSON naming the destination), the
// buffered reader it is read through, and the setup replies.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <map>
#include <memory>
#include <string>

#include "streammux/session.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// Room for a preface line (usually under 200 bytes) and some of the bytes that
// follow it; a longer line is gathered over several reads, and later bytes
// stay queued in the stream for the bridge. Many streams are set up at once,
// and larger buffers freed in between the frames that idle streams keep left
// the heap fragmented (about 1.5 KiB more resident per idle stream at 4 KiB).
inline constexpr std::size_t kPrefaceBufferSize = 1024;

// A read buffer over a multiplexed stream. The preface is read through it and
// the bytes that came with the preface stay in it for the backend.
class StreamReader {
 public:
  explicit StreamReader(streammux::Stream& stream, std::size_t size = kPrefaceBufferSize);

  // Buffered bytes first; with an empty buffer, reads straight from the
  // stream into `buffer`.
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);
  // The next line, line feed included; fails when the stream ends first or
  // the line grows beyond `limit` bytes.
  boost::asio::awaitable<support::Result<std::string>> read_line(std::size_t limit);

  std::size_t buffered() const { return end_ - begin_; }
  boost::asio::const_buffer buffered_bytes() const {
    return boost::asio::buffer(buffer_.get() + begin_, end_ - begin_);
  }
  void consume(std::size_t n) { begin_ += std::min(n, buffered()); }
  // Hands over the (emptied) buffer for reuse as a copy buffer.
  std::unique_ptr<char[]> release_buffer(std::size_t& size);

  streammux::Stream& stream() { return stream_; }

 private:
  streammux::Stream& stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_;
  std::size_t begin_{0};
  std::size_t end_{0};
};

struct StreamPreface {
  std::string proto;
  std::string dst;
};

// Skips blank lines, then decodes the first line as a JSON object of strings.
boost::asio::awaitable<support::Result<StreamPreface>> readStreamPreface(StreamReader& reader,
                                                                         std::size_t limit);

// The preface's destination; "stream preface missing or empty dst" when empty.
boost::asio::awaitable<support::Result<std::string>> readStreamDestination(StreamReader& reader,
                                                                           std::size_t limit);

// Compact JSON with keys in ascending order, then a line feed.
support::Result<std::string> encodePreface(const std::map<std::string, std::string>& members);

// Decodes one preface line (without surrounding blanks).
support::Result<StreamPreface> decode_preface(std::string_view line);

// The 12 bytes of the success reply.
inline constexpr std::string_view kSetupOK = "{\"ok\":true}\n";

// `{"error":"<text>","ok":false}` and a line feed.
std::string setup_error_reply(const support::Error& error);

// Writes the failure reply; a failed write is logged, not returned.
boost::asio::awaitable<void> writeSetupError(streammux::Stream& stream,
                                             const support::Error& error);

}  // namespace quorvantis::dataplane
