// UDP packets read from a byte stream whose reads return pieces of any size.
// Each packet read must
// be the next length-prefixed slice of the input, and the first failure must
// be the one the framing calls for: a clean end only at a packet boundary,
// "unexpected EOF" inside a packet or at a length of 0.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dataplane/udp_packet.hpp"
#include "unit/common/memory_stream.hpp"

using namespace quorvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // data[0]: the largest piece a read returns.
  const std::size_t largest_piece = 1 + data[0] % 97;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  boost::asio::io_context io;
  testing::MemoryStream stream(io.get_executor());
  stream.feed(input, largest_piece, data[0]);

  std::vector<std::uint8_t> payload;
  std::size_t pos = 0;
  for (;;) {
    auto got = testing::RunSync(io, dataplane::readUDPPacket(stream, payload));
    const std::size_t rest = input.size() - pos;
    std::size_t length = 0;
    if (rest >= 2) {
      length = (std::size_t{static_cast<std::uint8_t>(input[pos])} << 8) |
               static_cast<std::uint8_t>(input[pos + 1]);
    }
    const bool whole = rest >= 2 && length > 0 && rest - 2 >= length;
    if (whole) {
      if (!got || payload.size() != length ||
          std::string_view(reinterpret_cast<const char*>(payload.data()), length) !=
              input.substr(pos + 2, length)) {
        std::abort();
      }
      pos += 2 + length;
      continue;
    }
    if (got) std::abort();
    const bool clean_end = rest == 0;
    if (got.error().has(support::Errc::end_of_stream) != clean_end) std::abort();
    if (got.error().has(support::Errc::unexpected_end_of_stream) == clean_end) std::abort();
    return 0;
  }
}
