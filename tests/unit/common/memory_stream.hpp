#pragma once

// An in-memory byte stream for tests: reads hand out scripted chunks (each
// read returns at most the rest of one chunk), then the end of the stream;
// writes are recorded one entry per write call, and one write can be made to
// fail.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streammux/byte_stream.hpp"
#include "support/error.hpp"

namespace quorvantis::testing {

class MemoryStream final : public streammux::ByteStream {
 public:
  explicit MemoryStream(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::any_io_executor get_executor() override { return executor_; }

  // Queues `bytes` as chunks of 1 to `largest` bytes, their sizes varying
  // with `seed`.
  void feed(std::string_view bytes, std::size_t largest, std::size_t seed = 0) {
    for (std::size_t pos = 0, k = 0; pos < bytes.size(); ++k) {
      const std::size_t n = std::min(1 + (k * 7919 + seed) % largest, bytes.size() - pos);
      chunks.emplace_back(bytes.substr(pos, n));
      pos += n;
    }
  }

  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    ++reads;
    if (chunks.empty()) co_return support::fail(support::from_code(end_error));
    std::string& front = chunks.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks.pop_front();
    co_return n;
  }

  boost::asio::awaitable<support::Result<std::size_t>> write(
      std::span<const boost::asio::const_buffer> buffers) override {
    if (fail_write_at && writes.size() == *fail_write_at) {
      co_return support::fail("write failed", support::Errc::closed_pipe);
    }
    std::string unit;
    for (const auto& b : buffers) unit.append(static_cast<const char*>(b.data()), b.size());
    writes.push_back(unit);
    co_return unit.size();
  }

  boost::asio::awaitable<support::Status> close() override {
    closed = true;
    co_return support::Status{};
  }

  // Every byte written, in order.
  std::string written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::deque<std::string> chunks;
  support::Errc end_error{support::Errc::end_of_stream};
  std::vector<std::string> writes;
  std::optional<std::size_t> fail_write_at;
  bool closed{false};
  int reads{0};

 private:
  boost::asio::any_io_executor executor_;
};

// Runs one coroutine on `io` until nothing is left to do, and returns its result.
template <class T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace quorvantis::testing
