#pragma once

// RFC 6455 frame encoding and decoding without I/O: the header of a frame a
// client sends (always masked), the header parser for frames a server sends
// (never masked), and the masking copy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvantis::net::wsframe {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool IsControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Largest header of a client frame: 2 + 8 (64-bit length) + 4 (masking key).
inline constexpr std::size_t kMaxClientHeader = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// Writes the header of a final, masked frame into `out` (room for
// kMaxClientHeader bytes) and returns its size.
std::size_t EncodeClientHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                               std::uint32_t mask_key);

// Copies `n` bytes from `src` to `dst`, masking them with `mask_key` as bytes
// at payload offset `offset` onwards (the key repeats every four bytes).
void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t mask_key,
              std::uint64_t offset);

struct FrameHeader {
  bool fin{false};
  std::uint8_t opcode{0};
  std::uint64_t length{0};
  std::size_t header_size{0};
};

enum class ParseStatus { need_more, ok, protocol_error };

// Parses the header of a frame sent by a server from the front of `in`.
// Refuses what RFC 6455 forbids such a frame: reserved bits (no extension
// is negotiated), unknown opcodes, a masked frame, control frames that are
// fragmented or longer than 125 bytes, and lengths not in their shortest form
// or above 2^63 - 1. `why` tells the reason of a refusal.
ParseStatus ParseServerHeader(std::span<const std::uint8_t> in, FrameHeader& out, std::string* why);

}  // namespace quorvantis::net::wsframe
