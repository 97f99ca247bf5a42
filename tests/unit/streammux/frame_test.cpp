/*
 * Tests the frame format in two layers: the fixed 8-byte header, encoded and decoded against known
 * bytes, and the reader that turns a byte stream back into frames. The reader keeps its state
 * between calls, so the same wire bytes are fed in pieces of several sizes and must give the same
 * frames.
 */
#include <gtest/gtest.h>

#include <vector>

#include "streammux/frame.hpp"
#include "unit/streammux/scripted_peer.hpp"

namespace quorvantis::streammux {
namespace {

using test::Bytes;

TEST(FrameHeader, LittleEndianLayout) {
  struct Case {
    FrameHeader header;
    Bytes bytes;
  };
  // The bytes are version, command, a 2-byte length and a 4-byte stream number, low byte first:
  // 0xA1B2C3D4 goes out as D4 C3 B2 A1.
  const std::vector<Case> cases = {
      {{1, 3, 0, 0}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // keepalive
      {{1, 2, 5, 3}, {0x01, 0x02, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00}},  // 5 bytes on stream 3
      {{1, 0, 0, 0xA1B2C3D4}, {0x01, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1}},
      {{2, 4, 0xFFFE, 0xFFFFFFFF}, {0x02, 0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const HeaderBytes encoded = encode_header(c.header);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
    EXPECT_EQ(decode_header(encoded), c.header);
  }
}

// Feeds `wire` in pieces of `step` bytes and rebuilds the frames.
std::vector<std::pair<FrameHeader, Bytes>> parse_in_steps(const Bytes& wire, std::size_t step) {
  FrameReader reader;
  std::vector<std::pair<FrameHeader, Bytes>> frames;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    std::span<const std::uint8_t> input(wire.data() + at, std::min(step, wire.size() - at));
    // One call may use only part of the piece, such as a header with payload behind it, so the
    // rest is offered again. A step has to consume something, or the loop would not end.
    while (!input.empty()) {
      const FrameReader::Step s = reader.next(input);
      EXPECT_GT(s.consumed, 0u);
      input = input.subspan(s.consumed);
      if (s.kind == FrameReader::Kind::header) {
        // A header opens a new entry and later payload parts are added to the last one, which
        // relies on the reader giving a frame's header before its payload.
        frames.push_back({s.header, {}});
      } else if (s.kind == FrameReader::Kind::payload) {
        frames.back().second.insert(frames.back().second.end(), s.payload.begin(), s.payload.end());
      }
    }
  }
  // Shows that the input ended on a whole frame, with nothing half read.
  EXPECT_TRUE(reader.at_frame_boundary());
  return frames;
}

TEST(FrameReader, SameFramesWhateverTheSplit) {
  const Bytes big = test::pattern(70000 - 4465);  // 65535 bytes, the largest payload
  const Bytes wire = test::concat({
      test::frame_bytes(Command::SYN, 7),
      test::frame_bytes(Command::PSH, 7, test::text("hello")),
      test::frame_bytes(Command::PSH, 7, big),
      test::frame_bytes(Command::PSH, 7, {}),
      test::frame_bytes(Command::NOP, 0),
      test::frame_bytes(Command::FIN, 7),
  });
  const std::vector<std::pair<FrameHeader, Bytes>> expected = {
      {{1, 0, 0, 7}, {}},      {{1, 2, 5, 7}, test::text("hello")},
      {{1, 2, 65535, 7}, big}, {{1, 2, 0, 7}, {}},
      {{1, 3, 0, 0}, {}},      {{1, 1, 0, 7}, {}},
  };
  // Step 1 splits whatever can be split, 3 and 13 drift across the borders, 8 is exactly a header,
  // and 65536 is one more than the largest payload. The full wire size delivers everything at
  // once.
  for (std::size_t step : {wire.size(), std::size_t{1}, std::size_t{3}, std::size_t{8},
                           std::size_t{13}, std::size_t{65536}}) {
    SCOPED_TRACE("step " + std::to_string(step));
    EXPECT_EQ(parse_in_steps(wire, step), expected);
  }
}

}  // namespace
}  // namespace quorvantis::streammux
