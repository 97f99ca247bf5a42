#pragma once

// Wire format of the multiplexer: an 8-byte little-endian header followed by
// the payload, and an incremental parser that turns received bytes into
// headers and payload pieces without copying payloads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvantis::streammux {

enum class Command : std::uint8_t {
  SYN = 0,  // open a stream
  FIN = 1,  // no more data from the sender on this stream
  PSH = 2,  // stream data
  NOP = 3,  // keepalive, stream id 0
  UPD = 4,  // window update (version 2 only; never valid on a version-1 session)
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMaxPayload = 65535;

struct FrameHeader {
  std::uint8_t version{};
  std::uint8_t command{};
  std::uint16_t length{};
  std::uint32_t stream_id{};

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes encode_header(const FrameHeader& header) noexcept;
FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) noexcept;

// Splits a byte stream into frames. Feed it whatever the transport delivered;
// each call consumes bytes up to the next event:
//   header   - a complete header (its bytes may have come from several calls);
//   payload  - the next piece of the current frame's payload, pointing into
//              the input (a payload may arrive in several pieces);
//   need_more - the input is used up.
// Payload pieces follow every header with a non-zero length, whatever the
// command; the caller decides what a frame means.
class FrameReader {
 public:
  enum class Kind { need_more, header, payload };

  struct Step {
    Kind kind{Kind::need_more};
    std::size_t consumed{0};
    FrameHeader header{};
    std::span<const std::uint8_t> payload{};
  };

  Step next(std::span<const std::uint8_t> input) noexcept;

  // True between frames: no header byte and no payload byte is pending.
  bool at_frame_boundary() const noexcept { return payload_left_ == 0 && header_have_ == 0; }
  // Payload bytes of the current frame not yet returned.
  std::size_t payload_left() const noexcept { return payload_left_; }

 private:
  HeaderBytes header_buf_{};
  std::size_t header_have_{0};
  std::size_t payload_left_{0};
};

}  // namespace quorvantis::streammux
