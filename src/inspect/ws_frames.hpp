#pragma once

// WebSocket frames (RFC 6455) read from one direction of an upgraded
// connection, without I/O, for the frame log: only the headers are decoded
// and the first bytes of each payload kept, unmasked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::inspect {

struct FrameRecord {
  bool from_client{false};
  bool fin{false};
  std::uint8_t opcode{0};
  std::uint64_t length{0};
  std::string payload;  // the first bytes, unmasked
  std::optional<std::uint16_t> close_code;
};

class FrameReader {
 public:
  FrameReader(bool from_client, std::size_t payload_cap);
  // Appends every frame completed by `bytes` to `out`. Returns false once
  // the bytes cannot be WebSocket frames (reserved opcode, bad length).
  bool feed(std::string_view bytes, std::vector<FrameRecord>& out);

 private:
  bool from_client_;
  std::size_t payload_cap_;
  std::string header_;  // header bytes of the frame being read
  std::optional<FrameRecord> frame_;
  std::uint64_t remaining_{0};
  std::uint8_t mask_[4]{};
  bool masked_{false};
  std::uint64_t offset_{0};
  bool failed_{false};
};

}  // namespace quorvantis::inspect
