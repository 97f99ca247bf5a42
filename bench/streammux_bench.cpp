// Cost of the multiplexer's hot paths against an in-memory transport:
// CPU per GiB moved each way, and heap held per idle stream.
//
// The transport serves one frame per read (as a WebSocket message would) and
// copies it into the session's buffer, like the real one does; writes are
// taken and dropped. So the figures are the multiplexer's own work plus one
// transport copy on the receive side.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "streammux/frame.hpp"
#include "streammux/session.hpp"

namespace {

namespace asio = boost::asio;
namespace mux = quorvantis::streammux;
namespace support = quorvantis::support;
using Bytes = std::vector<std::uint8_t>;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

Bytes frame(mux::Command command, std::uint32_t id, std::size_t payload) {
  auto header = mux::encode_header(mux::FrameHeader{1, static_cast<std::uint8_t>(command),
                                                    static_cast<std::uint16_t>(payload), id});
  Bytes out(header.begin(), header.end());
  out.resize(mux::kHeaderSize + payload, 0x5a);
  return out;
}

// Serves scripted frames first, then `repeat` forever (if set).
struct BenchPeer final : mux::ByteStream {
  explicit BenchPeer(asio::io_context& ctx) : ctx(ctx), idle(ctx) {}

  asio::any_io_executor get_executor() override { return ctx.get_executor(); }

  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    for (;;) {
      if (syns_left > 0 && buffer.size() >= mux::kHeaderSize) {
        auto h = mux::encode_header(mux::FrameHeader{1, 0, 0, next_syn_id});
        std::memcpy(buffer.data(), h.data(), h.size());
        next_syn_id += 2;
        --syns_left;
        co_return h.size();
      }
      const Bytes* next = !script.empty() ? &script.front() : (repeat.empty() ? nullptr : &repeat);
      if (next != nullptr) {
        const std::size_t n = std::min(next->size() - offset, buffer.size());
        std::memcpy(buffer.data(), next->data() + offset, n);
        offset += n;
        if (offset == next->size()) {
          offset = 0;
          if (!script.empty()) script.pop_front();
        }
        co_return n;
      }
      if (closed) co_return support::fail(support::from_code(support::Errc::end_of_stream));
      idle.expires_at(asio::steady_timer::time_point::max());
      co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<support::Result<std::size_t>> write(
      std::span<const asio::const_buffer> buffers) override {
    std::size_t n = 0;
    for (const auto& b : buffers) n += b.size();
    written += n;
    co_return n;
  }

  asio::awaitable<support::Status> close() override {
    closed = true;
    idle.cancel();
    co_return support::Status{};
  }

  asio::io_context& ctx;
  asio::steady_timer idle;
  std::deque<Bytes> script;
  Bytes repeat;
  std::size_t offset{0};
  std::uint32_t syns_left{0};  // SYN frames made on the fly, ids 2, 4, 6, ...
  std::uint32_t next_syn_id{2};
  std::size_t written{0};
  bool closed{false};
};

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  while (!out) ctx.run_one();
  return std::move(*out);
}

struct Setup {
  asio::io_context ctx;
  BenchPeer* peer{nullptr};
  mux::OwnedSession session;

  Setup() {
    auto transport = std::make_unique<BenchPeer>(ctx);
    peer = transport.get();
    mux::Config config;
    config.KeepAliveDisabled = true;
    session = std::move(*mux::Client(std::move(transport), config));
  }
  ~Setup() {
    (void)run(ctx, session->close());
    session.reset();
    ctx.restart();
    ctx.poll();
  }
};

asio::awaitable<support::Result<std::size_t>> read_exactly(mux::Stream& stream, Bytes& buffer,
                                                           std::size_t total) {
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await stream.read_some(asio::buffer(buffer));
    if (!n) co_return n;
    got += *n;
  }
  co_return got;
}

void set_rates(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // CPU seconds per GiB moved (the inverse of a rate over CPU time).
  state.counters["s_per_GiB"] = benchmark::Counter(
      static_cast<double>(bytes) / kGiB, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Relay to client: 32 KiB PSH frames, read with a buffer of state.range(0).
void BM_Download(benchmark::State& state) {
  Setup s;
  s.peer->script.push_back(frame(mux::Command::SYN, 2, 0));
  s.peer->repeat = frame(mux::Command::PSH, 2, 32768);
  auto stream = std::move(*run(s.ctx, s.session->accept()));
  Bytes buffer(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kChunk = 4 << 20;
  std::size_t moved = 0;
  for (auto _ : state) {
    auto n = run(s.ctx, read_exactly(*stream, buffer, kChunk));
    if (!n) state.SkipWithError(n.error().message().c_str());
    moved += *n;
  }
  set_rates(state, moved);
  s.peer->repeat.clear();
}
BENCHMARK(BM_Download)->Arg(16384)->Arg(32768)->Arg(65536);

// Client to relay: writes of state.range(0) bytes, cut into 32 KiB frames.
void BM_Upload(benchmark::State& state) {
  Setup s;
  s.peer->script.push_back(frame(mux::Command::SYN, 2, 0));
  auto stream = std::move(*run(s.ctx, s.session->accept()));
  Bytes data(static_cast<std::size_t>(state.range(0)), 0xa5);
  std::size_t moved = 0;
  for (auto _ : state) {
    auto n = run(s.ctx, stream->write(asio::buffer(data)));
    if (!n) state.SkipWithError(n.error().message().c_str());
    moved += *n;
  }
  set_rates(state, moved);
}
BENCHMARK(BM_Upload)->Arg(32768)->Arg(1 << 20);

// Heap held by streams that are open and idle (accepted, nothing buffered).
void BM_IdleStreamMemory(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  double per_stream = 0;
  for (auto _ : state) {
    Setup s;
    s.peer->syns_left = count;
    std::vector<mux::StreamPtr> streams;
    streams.reserve(count);
    const std::size_t before = mallinfo2().uordblks;
    for (std::uint32_t i = 0; i < count; ++i)
      streams.push_back(std::move(*run(s.ctx, s.session->accept())));
    const std::size_t after = mallinfo2().uordblks;
    per_stream = static_cast<double>(after - before) / count;
    benchmark::DoNotOptimize(streams.data());
  }
  state.counters["heap_bytes_per_stream"] = per_stream;
}
BENCHMARK(BM_IdleStreamMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
