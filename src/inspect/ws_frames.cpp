/*
 * Cuts a byte stream that may arrive in pieces of any size into WebSocket frame records. Each call
 * goes on where the last one stopped: header bytes gather until the header is complete, then the
 * payload is counted down. A record is handed over only when its last payload byte has come, and
 * after a failure nothing more is read.
 */
#include "inspect/ws_frames.hpp"

#include <algorithm>

namespace quorvantis::inspect {

namespace {

bool known_opcode(std::uint8_t opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

}  // namespace

FrameReader::FrameReader(bool from_client, std::size_t payload_cap)
    : from_client_(from_client), payload_cap_(payload_cap) {}

bool FrameReader::feed(std::string_view bytes, std::vector<FrameRecord>& out) {
  while (!failed_ && !bytes.empty()) {
    if (!frame_) {
      // Collect the header: 2 bytes, then the extended length and the mask.
      while (!bytes.empty()) {
        // Worked out anew each round, because the second byte decides it: a masked frame with
        // length code 126 needs 2 + 2 + 4 = 8 bytes. Taking only what is missing leaves the
        // payload in the input.
        std::size_t need = 2;
        if (header_.size() >= 2) {
          const auto b1 = static_cast<std::uint8_t>(header_[1]);
          const std::uint8_t len7 = b1 & 0x7f;
          need += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
          need += (b1 & 0x80) != 0 ? 4 : 0;
        }
        if (header_.size() >= need) break;
        const std::size_t take = std::min(need - header_.size(), bytes.size());
        header_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
      }
      if (header_.size() < 2) return true;
      const auto b0 = static_cast<std::uint8_t>(header_[0]);
      const auto b1 = static_cast<std::uint8_t>(header_[1]);
      const std::uint8_t len7 = b1 & 0x7f;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const bool masked = (b1 & 0x80) != 0;
      if (header_.size() < 2 + ext + (masked ? 4 : 0)) return true;
      // 0x70 covers the three RSV bits, so a frame compressed by permessage-deflate, which sets
      // RSV1, ends the reading too.
      if (!known_opcode(b0 & 0x0f) || (b0 & 0x70) != 0) {
        failed_ = true;
        return false;
      }
      std::uint64_t length = len7;
      if (ext > 0) {
        length = 0;
        for (std::size_t i = 0; i < ext; ++i) {
          length = (length << 8) | static_cast<std::uint8_t>(header_[2 + i]);
        }
        // RFC 6455 requires the top bit of a 64-bit length to be 0.
        if ((length >> 63) != 0) {
          failed_ = true;
          return false;
        }
      }
      masked_ = masked;
      if (masked) std::copy_n(header_.data() + 2 + ext, 4, mask_);
      FrameRecord frame;
      frame.from_client = from_client_;
      frame.fin = (b0 & 0x80) != 0;
      frame.opcode = b0 & 0x0f;
      frame.length = length;
      frame_ = std::move(frame);
      remaining_ = length;
      offset_ = 0;
      header_.clear();
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    // Keep the first payload bytes, unmasked; a close frame's code is its
    // first two bytes.
    const std::size_t keep_limit = std::max<std::size_t>(payload_cap_, 2);
    for (std::size_t i = 0; i < n && frame_->payload.size() < keep_limit; ++i) {
      char c = bytes[i];
      // offset_ counts payload bytes across calls, so the mask stays in step when a payload is
      // split: after 5 bytes the next uses mask_[1].
      if (masked_) c = static_cast<char>(c ^ mask_[(offset_ + i) % 4]);
      frame_->payload.push_back(c);
    }
    offset_ += n;
    remaining_ -= n;
    bytes.remove_prefix(n);
    // A frame of length 0 is finished in the same pass, even when its header used up the input.
    if (remaining_ == 0) {
      if (frame_->opcode == 8 && frame_->payload.size() >= 2) {
        frame_->close_code =
            static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame_->payload[0]) << 8) |
                                       static_cast<std::uint8_t>(frame_->payload[1]));
      }
      // Two bytes were kept for the close code whatever the cap; a smaller cap is applied only
      // now.
      if (frame_->payload.size() > payload_cap_) frame_->payload.resize(payload_cap_);
      out.push_back(std::move(*frame_));
      frame_.reset();
    }
  }
  return !failed_;
}

}  // namespace quorvantis::inspect
