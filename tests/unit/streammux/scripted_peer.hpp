#pragma once

// An in-memory transport for multiplexer tests. The session owns a
// PeerTransport; the test keeps the PeerState and uses it to hand the session
// bytes (each feed() is what one transport read can return at most), to look
// at every write exactly as the session made it, to hold writes back, and to
// inject failures.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "streammux/byte_stream.hpp"
#include "streammux/frame.hpp"

namespace quorvantis::streammux::test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline Bytes frame_bytes(Command command, std::uint32_t id, const Bytes& payload = {},
                         std::uint8_t version = 1) {
  HeaderBytes header = encode_header(FrameHeader{version, static_cast<std::uint8_t>(command),
                                                 static_cast<std::uint16_t>(payload.size()), id});
  // Sized first and copied into: gcc 12 misreads an insert behind the
  // header as an out-of-bounds copy (-Warray-bounds) once inlined.
  Bytes out(header.size() + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(),
            out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes pattern(std::size_t n, std::size_t offset = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + offset) * 131 % 251);
  return out;
}

struct PeerState {
  explicit PeerState(asio::io_context& ctx) : read_wake(ctx), write_gate(ctx) {}

  // --- what the session reads
  std::deque<Bytes> inbound;
  std::optional<support::Error> read_failure;
  bool eof{false};
  std::size_t bytes_read{0};
  asio::steady_timer read_wake;

  void feed(Bytes chunk) {
    inbound.push_back(std::move(chunk));
    read_wake.cancel();
  }
  void fail_reads(support::Error e) {
    read_failure.emplace(std::move(e));
    read_wake.cancel();
  }

  // --- what the session writes
  std::vector<Bytes> writes;  // one entry per write call, header and payload together
  std::size_t buffers_in_last_write{0};
  std::vector<std::size_t> batches;  // units per write_batch call
  std::optional<support::Error> write_failure;
  bool hold{false};
  asio::steady_timer write_gate;
  void release() {
    hold = false;
    write_gate.cancel();
  }

  int close_calls{0};
  bool closed{false};

  // --- systematic faults: transport operations are counted from 0 (a read
  // that returns bytes, a write), and operation `fail_at` fails with a reset;
  // the link stays broken both ways from then on.
  std::optional<std::size_t> fail_at;
  std::size_t io_steps{0};
  bool fault_fired{false};

  // Counts one operation; true when it is the one to fail.
  bool step_fails() {
    if (!fail_at || io_steps++ != *fail_at) return false;
    fault_fired = true;
    const support::Error reset("connection reset by peer",
                               std::make_error_code(std::errc::connection_reset));
    read_failure.emplace(reset);
    write_failure.emplace(reset);
    return true;
  }
};

class PeerTransport final : public ByteStream {
 public:
  PeerTransport(asio::io_context& ctx, std::shared_ptr<PeerState> state)
      : ctx_(ctx), state_(std::move(state)) {}

  asio::any_io_executor get_executor() override { return ctx_.get_executor(); }

  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    PeerState& s = *state_;
    for (;;) {
      if (s.closed) co_return support::fail(support::from_code(support::Errc::end_of_stream));
      if (s.fault_fired || (!s.inbound.empty() && s.step_fails())) {
        co_return support::fail(*s.read_failure);
      }
      if (!s.inbound.empty()) {
        Bytes& chunk = s.inbound.front();
        const std::size_t n = std::min(chunk.size(), buffer.size());
        std::memcpy(buffer.data(), chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) s.inbound.pop_front();
        s.bytes_read += n;
        if (n > 0) co_return n;
        continue;
      }
      if (s.read_failure) co_return support::fail(*s.read_failure);
      if (s.eof) co_return support::fail(support::from_code(support::Errc::end_of_stream));
      s.read_wake.expires_at(asio::steady_timer::time_point::max());
      co_await s.read_wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<support::Result<std::size_t>> write(
      std::span<const asio::const_buffer> buffers) override {
    PeerState& s = *state_;
    while (s.hold) {
      s.write_gate.expires_at(asio::steady_timer::time_point::max());
      co_await s.write_gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (s.write_failure || s.step_fails()) co_return support::fail(*s.write_failure);
    if (s.closed) co_return support::fail(support::from_code(support::Errc::closed_pipe));
    Bytes all;
    for (const auto& b : buffers) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      all.insert(all.end(), p, p + b.size());
    }
    s.buffers_in_last_write = buffers.size();
    s.writes.push_back(std::move(all));
    co_return s.writes.back().size();
  }

  asio::awaitable<support::Result<std::size_t>> write_batch(
      std::span<const std::span<const asio::const_buffer>> units) override {
    state_->batches.push_back(units.size());
    co_return co_await ByteStream::write_batch(units);
  }

  asio::awaitable<support::Status> close() override {
    ++state_->close_calls;
    state_->closed = true;
    state_->read_wake.cancel();
    co_return support::Status{};
  }

 private:
  asio::io_context& ctx_;
  std::shared_ptr<PeerState> state_;
};

// Runs handlers until `done` holds or `limit` passes (a bound against hangs,
// not a measurement). Returns whether `done` held.
inline bool run_until(asio::io_context& ctx, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs every ready handler until nothing is left to do right now.
inline void run_idle(asio::io_context& ctx) {
  for (int i = 0; i < 1000; ++i) {
    ctx.restart();
    if (ctx.poll() == 0) return;
  }
}

}  // namespace quorvantis::streammux::test

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <stdexcept>

#include "streammux/session.hpp"

namespace quorvantis::streammux::test {

// One io_context, one scripted peer and the client session on it.
struct Harness {
  asio::io_context ctx;
  std::shared_ptr<PeerState> peer = std::make_shared<PeerState>(ctx);
  OwnedSession session;

  static Config quiet_config() {
    Config config;
    config.KeepAliveDisabled = true;
    return config;
  }

  explicit Harness(const Config& config = quiet_config()) {
    auto started = Client(std::make_unique<PeerTransport>(ctx, peer), config);
    if (!started) throw std::runtime_error("Client failed: " + started.error().message());
    session = std::move(*started);
  }

  ~Harness() {
    if (session && !session->is_closed()) {
      auto closed = spawn(session->close());
      run_until(ctx, [&] { return closed->has_value(); });
    }
    session.reset();
    run_idle(ctx);
  }

  // Starts `op` on the io_context; the result appears once it finishes.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        ctx,
        [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
          out->emplace(co_await std::move(op));
        }(std::move(op), out),
        asio::detached);
    return out;
  }

  // Runs `op` to completion (bounded) and returns its result.
  template <class T>
  T await(asio::awaitable<T> op) {
    auto out = spawn(std::move(op));
    if (!run_until(ctx, [&] { return out->has_value(); })) {
      throw std::runtime_error("operation did not finish");
    }
    return std::move(**out);
  }

  void feed(Bytes chunk) { peer->feed(std::move(chunk)); }
  void settle() { run_idle(ctx); }
};

// Reads until an error; returns the data and that error.
inline asio::awaitable<std::pair<Bytes, support::Error>> read_all(Stream& stream,
                                                                  std::size_t chunk = 4096) {
  Bytes data;
  Bytes buffer(chunk);
  for (;;) {
    auto n = co_await stream.read_some(asio::buffer(buffer));
    if (!n) co_return std::pair<Bytes, support::Error>{std::move(data), n.error()};
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace quorvantis::streammux::test
