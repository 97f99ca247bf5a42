// The inspector's capture cost per exchange, without sockets: a small
// keep-alive request and its answer fed to one connection's capture, with a
// full store evicting as it goes (what the tunnel pays per request).

#include <benchmark/benchmark.h>

#include "inspect/capture.hpp"

namespace qi = quorvantis::inspect;

static void BM_SmallExchange(benchmark::State& state) {
  auto store = std::make_shared<qi::Store>(static_cast<std::size_t>(state.range(0)) << 20);
  qi::HttpCapture capture(store, qi::CaptureLimits{}, "t");
  const std::string request =
      "GET /small HTTP/1.1\r\nHost: 127.0.0.1:41623\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 64\r\n\r\n" +
      std::string(64, 'q');
  for (auto _ : state) {
    capture.request_bytes(request);
    capture.response_bytes(response);
  }
  state.counters["exchanges_kept"] = static_cast<double>(store->exchanges().size());
}
// The store's size in MiB: 32 is the default; 1 fits in a core's cache.
BENCHMARK(BM_SmallExchange)->Arg(32)->Arg(1);

static void BM_OneMiBAnswer(benchmark::State& state) {
  auto store = std::make_shared<qi::Store>(std::size_t{32} << 20);
  qi::HttpCapture capture(store, qi::CaptureLimits{}, "t");
  const std::string request = "GET /bulk HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
  const std::string block(64 * 1024, 'b');
  for (auto _ : state) {
    capture.request_bytes(request);
    capture.response_bytes(head);
    for (int i = 0; i < 16; ++i) capture.response_bytes(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_OneMiBAnswer);

// What the tap costs per 64 KiB piece of a body past the cap (a bulk
// download): the bytes are counted, not stored.
static void BM_BodyPastTheCap(benchmark::State& state) {
  auto store = std::make_shared<qi::Store>(std::size_t{32} << 20);
  qi::HttpCapture capture(store, qi::CaptureLimits{}, "t");
  capture.request_bytes("GET /bulk HTTP/1.1\r\nHost: h\r\n\r\n");
  capture.response_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
  const std::string block(64 * 1024, 'b');
  for (int i = 0; i < 16; ++i) capture.response_bytes(block);  // the stored MiB
  for (auto _ : state) capture.response_bytes(block);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_BodyPastTheCap);
