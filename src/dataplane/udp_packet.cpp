#include "dataplane/udp_packet.hpp"

#include <array>

#include "support/size.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Errc;
using support::Status;

asio::awaitable<Status> writeUDPPacket(streammux::ByteStream& writer,
                                       std::span<const std::uint8_t> payload) {
  auto length = support::ToUint16Size(static_cast<int64_t>(payload.size()));
  if (!length) co_return support::fail(std::move(length.error()));
  const std::array<std::uint8_t, 2> header{static_cast<std::uint8_t>(*length >> 8),
                                           static_cast<std::uint8_t>(*length & 0xff)};
  const asio::const_buffer head = asio::buffer(header);
  const asio::const_buffer body = asio::buffer(payload.data(), payload.size());
  const std::span<const asio::const_buffer> units[] = {std::span(&head, 1), std::span(&body, 1)};
  auto wrote = co_await writer.write_batch(units);
  if (!wrote) co_return support::fail(std::move(wrote.error()));
  co_return Status{};
}

asio::awaitable<Status> read_full(streammux::ByteStream& reader, asio::mutable_buffer buffer) {
  auto* data = static_cast<std::uint8_t*>(buffer.data());
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = co_await reader.read_some(asio::buffer(data + filled, buffer.size() - filled));
    if (!got) {
      // Bytes already taken cannot be given back, so an end at this point means a truncated item
      // and not an orderly finish.
      if (filled > 0 && got.error().has(Errc::end_of_stream)) {
        co_return support::fail(support::from_code(Errc::unexpected_end_of_stream));
      }
      co_return support::fail(std::move(got.error()));
    }
    filled += *got;
  }
  co_return Status{};
}

asio::awaitable<Status> readUDPPacket(streammux::ByteStream& reader,
                                      std::vector<std::uint8_t>& payload) {
  std::array<std::uint8_t, 2> header{};
  if (auto got = co_await read_full(reader, asio::buffer(header)); !got) co_return got;
  // The bytes 0x05, 0xDC give 5 * 256 + 220 = 1500.
  const std::size_t length = (std::size_t{header[0]} << 8) | header[1];
  if (length == 0) co_return support::fail(support::from_code(Errc::unexpected_end_of_stream));
  payload.resize(length);
  auto got = co_await read_full(reader, asio::buffer(payload.data(), length));
  if (!got && got.error().has(Errc::end_of_stream)) {
    // The length was read, so any end here is inside the packet.
    co_return support::fail(support::from_code(Errc::unexpected_end_of_stream));
  }
  co_return got;
}

}  // namespace quorvantis::dataplane
