#pragma once

// UDP datagrams on a byte stream: each packet is a two-byte big-endian length
// (1 to 65535) followed by that many payload bytes. The same framing serves
// the relay's incoming UDP streams, the reverse mode over a multiplexed
// stream (plain or encrypted) and the DTLS transport.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "streammux/byte_stream.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

// The largest datagram a packet can carry.
inline constexpr std::size_t kMaxPacketPayload = 65535;

// Writes one packet as two units of one batch of `writer`: the length, then
// the payload. Each unit stays a write of its own where that has a meaning
// (a record of the encrypting wrapper or of DTLS); a multiplexed stream
// sends both in one frame. A payload above 65535 bytes fails with "value
// exceeds uint16 range: " and its size, and nothing is written; a failed length write
// leaves the payload unwritten.
boost::asio::awaitable<support::Status> writeUDPPacket(streammux::ByteStream& writer,
                                                       std::span<const std::uint8_t> payload);

// Reads one packet into `payload`, resized to the packet's length (its
// capacity is reused from packet to packet). The stream ending before the
// first byte is the reader's end-of-stream error; ending inside the packet,
// or a length of 0, is "unexpected EOF" (Errc::unexpected_end_of_stream).
boost::asio::awaitable<support::Status> readUDPPacket(streammux::ByteStream& reader,
                                                      std::vector<std::uint8_t>& payload);

// Fills `buffer` completely; the stream ending before the first byte gives
// its own error, ending after it "unexpected EOF".
boost::asio::awaitable<support::Status> read_full(streammux::ByteStream& reader,
                                                  boost::asio::mutable_buffer buffer);

}  // namespace quorvantis::dataplane
