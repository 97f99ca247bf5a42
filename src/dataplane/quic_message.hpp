#pragma once

// The JSON messages of the QUIC datagram transport: one message per QUIC
// datagram, in both directions. Pure functions, no I/O.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvantis::dataplane {

// What every message from the client names besides the datagram itself.
struct QUICMessageHeader {
  std::string auth;
  std::string dst;
  std::string tunnel_id;
};

// {"auth":…,"data":<base64>,"dst":…,"flow_id":…,"protocol":"udp","tunnel_id":…}
// with the members in exactly this order and no blanks.
std::string encode_quic_message(const QUICMessageHeader& header, std::string_view flow_id,
                                std::span<const std::uint8_t> data);

// A relay message worth delivering: its flow id and the decoded datagram.
struct RelayDatagram {
  std::string flow_id;
  std::string data;
};

// Decodes one datagram from the relay. Empty when it is to be dropped: not a
// JSON object, a member of the wrong type, bad base64, a protocol other than
// exactly "udp", or empty data.
std::optional<RelayDatagram> decode_relay_message(std::string_view payload);

// The sender's address as flow-id text: "127.0.0.1:50000", "[::1]:50000",
// "[fe80::1%eth0]:50000". IPv4 senders reaching a dual-stack socket are
// named by their IPv4 address.
std::string flow_id_text(const boost::asio::ip::udp::endpoint& sender);

// Standard base64 with padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
// Strict: padding required, no blanks; empty when the text is not base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quorvantis::dataplane
