// The inspector's capture of one connection, fed a conversation read from
// the input: each step is a side bit and a length, then that many bytes.
// The exchanges it records must not depend on how the steps are cut (whole,
// or in pieces of the size the first byte names), and the store must stay
// within its budget whatever the bytes are.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/capture.hpp"

using namespace quorvantis;

namespace {

struct Step {
  inspect::Side side;
  std::string_view bytes;
};

std::string summary(const inspect::Store& store) {
  std::string out;
  for (const inspect::ExchangePtr& e : store.exchanges()) {
    out += e->request.head.method + ' ' + e->request.head.target + ' ' +
           std::to_string(e->request.body_size) + ' ' + e->request.body + '|';
    if (e->response) {
      out += std::to_string(e->response->head.status) + ' ' +
             std::to_string(e->response->body_size) + ' ' + e->response->body;
    }
    out += '|' + std::to_string(e->frames.size()) + '|' + std::to_string(e->inspectable) + '\n';
  }
  return out;
}

std::string run(const std::vector<Step>& steps, std::size_t piece, std::size_t budget) {
  auto store = std::make_shared<inspect::Store>(budget);
  inspect::CaptureLimits limits;
  limits.body_cap = 64;
  limits.head_cap = 512;
  limits.frame_payload_cap = 8;
  limits.frames_per_connection = 16;
  {
    inspect::HttpCapture capture(store, limits, "t");
    for (const Step& step : steps) {
      for (std::size_t at = 0; at < step.bytes.size(); at += piece) {
        const std::string_view cut = step.bytes.substr(at, piece);
        if (step.side == inspect::Side::request) {
          capture.request_bytes(cut);
        } else {
          capture.response_bytes(cut);
        }
      }
    }
    capture.closed();
  }
  if (store->used() > budget) std::abort();
  return summary(*store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 13;
  std::vector<Step> steps;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const inspect::Side side =
        (data[at] & 1) != 0 ? inspect::Side::response : inspect::Side::request;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    steps.push_back(
        Step{side, std::string_view(reinterpret_cast<const char*>(data) + at + 2, length)});
    at += 2 + length;
  }
  // A budget large enough for everything, so that eviction cannot make the
  // two runs differ; a second, small one only checks the bound.
  if (run(steps, piece, 1 << 24) != run(steps, 1 << 20, 1 << 24)) std::abort();
  (void)run(steps, piece, 4096);
  return 0;
}
