/*
 * Pins the byte-level rules of client-side WebSocket framing with fixed inputs and no sockets.
 * Masking is compared with a plain byte-by-byte XOR, and client headers with bytes written out by
 * hand. Server headers go through a table that pairs raw bytes with the expected parse status,
 * covering truncated input and protocol violations as well as valid frames. The tests share no
 * state, so a failure points at one of the three functions.
 */
#include "net/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quorvantis::net::wsframe {
namespace {

// The offset selects the key byte that masks the first byte: at 4097 masking starts with key byte
// 1, since 4097 % 4 is 1. This lets a payload be masked in pieces.
TEST(MaskCopy, MatchesTheByteRuleAtEveryLengthAndOffset) {
  const std::uint32_t key = 0xA1B2C3D4;
  std::uint8_t key_bytes[4];
  // Copying the key in memory order gives the expected bytes without assuming the host's byte
  // order.
  std::memcpy(key_bytes, &key, 4);
  std::vector<std::uint8_t> src(300);
  // Multiplying by 7 repeats only after 256 bytes, so a shifted or repeated block shows up as a
  // mismatch.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 95u, 296u}) {
    for (std::uint64_t offset : {0u, 1u, 2u, 3u, 4u, 4097u}) {
      std::vector<std::uint8_t> got(n + 4, 0xEE);
      MaskCopy(got.data(), src.data(), n, key, offset);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], src[i] ^ key_bytes[(offset + i) % 4])
            << "n=" << n << " offset=" << offset;
      }
      // Nothing past the end is touched.
      EXPECT_EQ(got[n], 0xEE);
    }
  }
}

// A length up to 125 sits in the second byte itself. Marker 126 adds two big-endian bytes and
// marker 127 adds eight, so 65536 ends in 1, 0, 0. Bit 0x80 announces the four key bytes that
// follow.
TEST(ClientHeader, LengthFormsAndMaskBit) {
  struct Case {
    std::uint64_t length;
    std::vector<std::uint8_t> prefix;  // bytes before the key
  };
  const std::vector<Case> cases = {
      {0, {0x82, 0x80}},
      {125, {0x82, 0x80 | 125}},
      {126, {0x82, 0x80 | 126, 0x00, 126}},
      {65535, {0x82, 0x80 | 126, 0xFF, 0xFF}},
      {65536, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kMaxClientHeader];
    const std::size_t size = EncodeClientHeader(out, kBinary, c.length, 0x01020304);
    // Must hold before the key is read, because the key's position is taken from the prefix size.
    ASSERT_EQ(size, c.prefix.size() + 4) << c.length;
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + c.prefix.size()), c.prefix) << c.length;
    std::uint32_t key;
    std::memcpy(&key, out + c.prefix.size(), 4);
    EXPECT_EQ(key, 0x01020304u);
  }
}

TEST(ServerHeader, ParsesAndRefuses) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    ParseStatus status;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {{0x82}, ParseStatus::need_more, 0},
      {{0x82, 0x05}, ParseStatus::ok, 5},
      {{0x02, 0x05}, ParseStatus::ok, 5},  // first fragment
      {{0x82, 126, 0x01}, ParseStatus::need_more, 0},
      {{0x82, 126, 0x01, 0x00}, ParseStatus::ok, 256},
      {{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, ParseStatus::ok, 65536},
      {{0x82, 127, 0, 0, 0, 0}, ParseStatus::need_more, 0},
      {{0x89, 0x00}, ParseStatus::ok, 0},                          // ping
      {{0xC2, 0x01}, ParseStatus::protocol_error, 0},              // reserved bit
      {{0x83, 0x01}, ParseStatus::protocol_error, 0},              // unknown opcode
      {{0x82, 0x81, 1, 2, 3, 4}, ParseStatus::protocol_error, 0},  // masked by a server
      {{0x09, 0x00}, ParseStatus::protocol_error, 0},              // fragmented ping
      {{0x89, 126, 0x00, 0x7E}, ParseStatus::protocol_error, 0},   // control over 125
      {{0x82, 126, 0x00, 0x10}, ParseStatus::protocol_error, 0},   // not shortest form
      {{0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, ParseStatus::protocol_error, 0},
      {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, ParseStatus::protocol_error, 0},  // 2^63
  };
  for (const auto& c : cases) {
    FrameHeader header;
    std::string why;
    const auto status = ParseServerHeader(c.bytes, header, &why);
    ASSERT_EQ(status, c.status) << "case of " << c.bytes.size() << " bytes, first "
                                << int(c.bytes[0]) << " " << why;
    // The header fields are compared only after ok; the other outcomes promise nothing about them
    // here.
    if (status == ParseStatus::ok) {
      EXPECT_EQ(header.length, c.length);
      EXPECT_EQ(header.opcode, c.bytes[0] & 0x0F);
      EXPECT_EQ(header.fin, (c.bytes[0] & 0x80) != 0);
    }
    if (status == ParseStatus::protocol_error) {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace
}  // namespace quorvantis::net::wsframe
