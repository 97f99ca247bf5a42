/*
 * Converts frame headers to and from their 8 wire bytes and cuts received bytes into headers and
 * payload pieces. FrameReader alternates between two states: while payload_left_ is non-zero,
 * input is payload; otherwise it is header. The caller must drop `consumed` bytes after each call
 * and pass the rest back in.
 */
#include "streammux/frame.hpp"

#include <algorithm>
#include <cstring>

namespace quorvantis::streammux {

// Shifts write the low byte first whatever the host's byte order: a length of 258 becomes 2, 1.
HeaderBytes encode_header(const FrameHeader& header) noexcept {
  return HeaderBytes{
      header.version,
      header.command,
      static_cast<std::uint8_t>(header.length & 0xff),
      static_cast<std::uint8_t>(header.length >> 8),
      static_cast<std::uint8_t>(header.stream_id & 0xff),
      static_cast<std::uint8_t>((header.stream_id >> 8) & 0xff),
      static_cast<std::uint8_t>((header.stream_id >> 16) & 0xff),
      static_cast<std::uint8_t>(header.stream_id >> 24),
  };
}

FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> b) noexcept {
  FrameHeader h;
  h.version = b[0];
  h.command = b[1];
  h.length = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  h.stream_id = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
  return h;
}

FrameReader::Step FrameReader::next(std::span<const std::uint8_t> input) noexcept {
  Step step;
  if (payload_left_ > 0) {
    if (input.empty()) return step;
    const std::size_t n = std::min(payload_left_, input.size());
    payload_left_ -= n;
    step.kind = Kind::payload;
    step.consumed = n;
    step.payload = input.first(n);
    return step;
  }

  if (header_have_ == 0 && input.size() >= kHeaderSize) {
    // Common case: the whole header is in the input, no staging copy.
    step.header = decode_header(input.first<kHeaderSize>());
    step.consumed = kHeaderSize;
  } else {
    // Takes only the bytes still missing: with 3 held and 10 offered, 5 are consumed and the other
    // 5 stay for the next call.
    const std::size_t n = std::min(kHeaderSize - header_have_, input.size());
    std::memcpy(header_buf_.data() + header_have_, input.data(), n);
    header_have_ += n;
    step.consumed = n;
    if (header_have_ < kHeaderSize) return step;  // need_more
    header_have_ = 0;
    step.header = decode_header(header_buf_);
  }
  step.kind = Kind::header;
  // A length of 0 leaves the reader at a frame boundary, so the next call parses a header and no
  // payload step appears.
  payload_left_ = step.header.length;
  return step;
}

}  // namespace quorvantis::streammux
