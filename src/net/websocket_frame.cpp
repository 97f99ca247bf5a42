#include "net/websocket_frame.hpp"

#include <cstring>

namespace quorvantis::net::wsframe {

std::size_t EncodeClientHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                               std::uint32_t mask_key) {
  std::size_t size = 0;
  out[size++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (length < 126) {
    out[size++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[size++] = 0x80 | 126;
    out[size++] = static_cast<std::uint8_t>(length >> 8);
    out[size++] = static_cast<std::uint8_t>(length);
  } else {
    out[size++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[size++] = static_cast<std::uint8_t>(length >> shift);
    }
  }
  // The key goes out in the byte order it is applied in: byte i of the
  // payload is masked with byte (i % 4) of the key as stored in memory.
  std::memcpy(out + size, &mask_key, 4);
  return size + 4;
}

namespace {

using Block = std::uint64_t __attribute__((vector_size(32)));

// Function multi-versioning needs ELF's ifunc; PE executables (Windows) take
// the baseline build only, and so does ThreadSanitizer's build: the ifunc
// resolver runs, instrumented, before the sanitizer's runtime is set up.
#if defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define QV_MASK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QV_MASK_CLONES
#endif

// The bulk of the masking copy: whole 32-byte blocks. Built for AVX2 as well
// as the baseline, so machines that have it mask a block per instruction.
QV_MASK_CLONES void mask_blocks(std::uint8_t* dst, const std::uint8_t* src, std::size_t blocks,
                                std::uint64_t key64) {
  const Block key = {key64, key64, key64, key64};
  for (std::size_t b = 0; b < blocks; ++b) {
    Block word;
    std::memcpy(&word, src + 32 * b, 32);
    word ^= key;
    std::memcpy(dst + 32 * b, &word, 32);
  }
}

}  // namespace

void MaskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t mask_key,
              std::uint64_t offset) {
  std::uint8_t key[4];
  std::memcpy(key, &mask_key, 4);
  // Rotate the key so that its first byte applies to dst[0].
  std::uint8_t rotated[4];
  for (std::size_t i = 0; i < 4; ++i) rotated[i] = key[(offset + i) % 4];
  std::uint32_t key32;
  std::memcpy(&key32, rotated, 4);
  const std::uint64_t key64 = (std::uint64_t{key32} << 32) | key32;

  // Every block and word starts a multiple of four bytes after dst[0], so
  // the key lines up with each of them.
  const std::size_t blocks = n / 32;
  if (blocks > 0) mask_blocks(dst, src, blocks, key64);
  std::size_t i = blocks * 32;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= key64;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i % 4];
}

ParseStatus ParseServerHeader(std::span<const std::uint8_t> in, FrameHeader& out,
                              std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return ParseStatus::protocol_error;
  };
  if (in.size() < 2) return ParseStatus::need_more;
  const std::uint8_t b0 = in[0];
  const std::uint8_t b1 = in[1];
  if ((b0 & 0x70) != 0) return refuse("reserved bits set");
  const std::uint8_t opcode = b0 & 0x0F;
  switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      break;
    default:
      return refuse("bad opcode");
  }
  if ((b1 & 0x80) != 0) return refuse("masked frame from server");
  const bool fin = (b0 & 0x80) != 0;
  std::uint64_t length = b1 & 0x7F;
  std::size_t size = 2;
  if (length == 126) {
    if (in.size() < 4) return ParseStatus::need_more;
    length = (std::uint64_t{in[2]} << 8) | in[3];
    if (length < 126) return refuse("length not in its shortest form");
    size = 4;
  } else if (length == 127) {
    if (in.size() < 10) return ParseStatus::need_more;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | in[i];
    if ((length >> 63) != 0) return refuse("bad length");
    if (length <= 0xFFFF) return refuse("length not in its shortest form");
    size = 10;
  }
  if (IsControl(opcode)) {
    if (!fin) return refuse("fragmented control frame");
    if (length > kMaxControlPayload) return refuse("control frame too long");
  }
  out.fin = fin;
  out.opcode = opcode;
  out.length = length;
  out.header_size = size;
  return ParseStatus::ok;
}

}  // namespace quorvantis::net::wsframe
