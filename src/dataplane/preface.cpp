/*
 * Reads the JSON line that opens a stream and sends the reply when setup fails. StreamReader
 * fetches chunks that may run past the line; read_line() takes just the line, and the surplus
 * stays buffered for read_some(). The preface functions call read_line() until a line has content,
 * then decode it.
 */
#include "dataplane/preface.hpp"

#include <cstring>

#include "support/logger.hpp"
#include "support/strings.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Result;

StreamReader::StreamReader(streammux::Stream& stream, std::size_t size)
    : stream_(stream), buffer_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

asio::awaitable<Result<std::size_t>> StreamReader::read_some(asio::mutable_buffer buffer) {
  if (buffered() > 0) {
    std::size_t n = std::min(buffered(), buffer.size());
    std::memcpy(buffer.data(), buffer_.get() + begin_, n);
    begin_ += n;
    co_return n;
  }
  co_return co_await stream_.read_some(buffer);
}

asio::awaitable<Result<std::string>> StreamReader::read_line(std::size_t limit) {
  std::string line;
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const void* newline = std::memchr(start, '\n', buffered());
    std::size_t take = newline ? static_cast<const char*>(newline) - start + 1 : buffered();
    // The limit counts the line feed and is checked before the bytes are taken: with a limit of
    // 10, nine characters and a line feed pass, ten and a line feed fail.
    if (line.size() + take > limit) {
      co_return support::fail("stream preface line exceeds " + std::to_string(limit) + " bytes");
    }
    line.append(start, take);
    begin_ += take;
    if (newline) co_return line;
    // No line feed was found, so the whole buffer has been taken and can be refilled from its
    // start.
    begin_ = end_ = 0;
    auto got = co_await stream_.read_some(asio::buffer(buffer_.get(), size_));
    if (!got) co_return support::fail(std::move(got.error()));
    end_ = *got;
  }
}

// Bytes still buffered are dropped, so they must be consumed first. Afterwards read_some() goes
// straight to the stream, and read_line() must not be used, having no buffer.
std::unique_ptr<char[]> StreamReader::release_buffer(std::size_t& size) {
  size = size_;
  begin_ = end_ = 0;
  size_ = 0;
  return std::move(buffer_);
}

asio::awaitable<Result<StreamPreface>> readStreamPreface(StreamReader& reader, std::size_t limit) {
  for (;;) {
    auto line = co_await reader.read_line(limit);
    if (!line) co_return support::fail(std::move(line.error()));
    std::string trimmed = support::TrimSpace(*line);
    if (trimmed.empty()) continue;
    co_return decode_preface(trimmed);
  }
}

asio::awaitable<Result<std::string>> readStreamDestination(StreamReader& reader,
                                                           std::size_t limit) {
  auto preface = co_await readStreamPreface(reader, limit);
  if (!preface) co_return support::fail(std::move(preface.error()));
  if (preface->dst.empty()) co_return support::fail("stream preface missing or empty dst");
  co_return std::move(preface->dst);
}

asio::awaitable<void> writeSetupError(streammux::Stream& stream, const support::Error& error) {
  std::string reply = setup_error_reply(error);
  auto written = co_await stream.write(asio::buffer(reply));
  if (!written) support::logf("writeSetupError: {}", written.error().message());
}

}  // namespace quorvantis::dataplane
