// The multiplexer's frame reader, fed the input in pieces whose sizes come
// from the input itself: every byte is consumed exactly once, payload pieces
// never exceed the declared length, and a re-encoded header matches.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "streammux/frame.hpp"

using namespace quorvantis::streammux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 17 + 1;  // 1..17 bytes per delivery
  std::span<const std::uint8_t> input(data + 1, size - 1);
  FrameReader reader;
  std::size_t declared_left = 0;
  while (!input.empty()) {
    std::span<const std::uint8_t> chunk = input.first(std::min(piece, input.size()));
    while (!chunk.empty()) {
      FrameReader::Step step = reader.next(chunk);
      if (step.consumed > chunk.size()) std::abort();
      if (step.kind == FrameReader::Kind::header) {
        if (declared_left != 0) std::abort();
        HeaderBytes bytes = encode_header(step.header);
        if (decode_header(bytes) != step.header) std::abort();
        declared_left = step.header.length;
      } else if (step.kind == FrameReader::Kind::payload) {
        if (step.payload.size() == 0 || step.payload.size() > declared_left) std::abort();
        if (step.payload.data() < chunk.data() ||
            step.payload.data() + step.payload.size() > chunk.data() + chunk.size()) {
          std::abort();
        }
        declared_left -= step.payload.size();
      } else if (step.consumed != chunk.size()) {
        std::abort();  // need_more uses the input up
      }
      if (reader.payload_left() != declared_left) std::abort();
      chunk = chunk.subspan(step.consumed);
      if (step.kind == FrameReader::Kind::need_more) break;
    }
    input = input.subspan(std::min(piece, input.size()));
  }
  return 0;
}
