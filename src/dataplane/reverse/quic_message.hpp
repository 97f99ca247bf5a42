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
// with the members in exactly this order and no blanks, into one buffer kept
// from message to message, the members that never change escaped once: a
// datagram then costs its base64 (standard, with padding) and no allocation.
class QUICMessageEncoder {
 public:
  explicit QUICMessageEncoder(const QUICMessageHeader& header);
  // The message; valid until the next call.
  std::string_view encode(std::string_view flow_id, std::span<const std::uint8_t> data);

 private:
  std::string head_;    // {"auth":…,"data":"
  std::string middle_;  // ","dst":…,"flow_id":
  std::string tail_;    // ,"protocol":"udp","tunnel_id":…}
  std::string out_;
};

// A relay message worth delivering: its flow id and the decoded datagram.
struct RelayDatagram {
  std::string flow_id;
  std::string data;
};

// Decodes one datagram from the relay into `out`, whose buffers are reused;
// false when the message is to be dropped (`out` then holds anything): not a
// JSON object, a member of the wrong type, bad base64, a protocol other than
// exactly "udp", or empty data. The relay's messages
// have one shape, an object of plain string members: those are read
// directly; anything else (escapes, blanks, other types, repeated members,
// bytes outside printable ASCII) goes through the full JSON parser, so the
// answer is always the full parser's.
bool decode_relay_message_into(std::string_view payload, RelayDatagram& out);

// The rules of decode_relay_message_into through the full JSON parser alone.
std::optional<RelayDatagram> decode_relay_message_json(std::string_view payload);

// The sender's address as flow-id text: "127.0.0.1:50000", "[::1]:50000",
// "[fe80::1%eth0]:50000". IPv4 senders reaching a dual-stack socket are
// named by their IPv4 address.
std::string flow_id_text(const boost::asio::ip::udp::endpoint& sender);

// Strict base64 into `out` (its buffer reused): padding required, no blanks;
// false when the text is not base64.
bool Base64DecodeInto(std::string_view text, std::string& out);

}  // namespace quorvantis::dataplane
