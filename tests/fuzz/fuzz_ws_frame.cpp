// The WebSocket frame header reader on server frames: what it accepts fits
// the input and follows the rules it promises to enforce.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "net/websocket_frame.hpp"

using namespace quorvantis::net::wsframe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameHeader header;
  std::string why;
  const ParseStatus status = ParseServerHeader(std::span(data, size), header, &why);
  if (status == ParseStatus::ok) {
    if (header.header_size < 2 || header.header_size > 14 || header.header_size > size) {
      std::abort();
    }
    if (header.length > (std::uint64_t{1} << 63) - 1) std::abort();
    if (IsControl(header.opcode) && (!header.fin || header.length > 125)) std::abort();
    if ((data[1] & 0x80) != 0) std::abort();  // a server never masks
    // A prefix of an accepted header is never an error, only short.
    FrameHeader partial;
    if (header.header_size > 1 &&
        ParseServerHeader(std::span(data, header.header_size - 1), partial, nullptr) ==
            ParseStatus::protocol_error) {
      std::abort();
    }
  } else if (status == ParseStatus::protocol_error && why.empty()) {
    std::abort();
  }
  return 0;
}
