// Datagram messages from the relay over QUIC, and the base64 inside them.
// The direct reader of plain messages answers as the full JSON parser does.
// A message that decodes carries data that the client's own encoding of a
// message for the same flow gives back unchanged; base64 of any bytes
// decodes to those bytes, and accepted base64 decodes to what re-encodes
// and decodes the same.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dataplane/reverse/quic_message.hpp"

using namespace quorvantis;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!dataplane::Base64DecodeInto(text, out)) return std::nullopt;
  return out;
}

// The base64 the client's encoder writes for `data`.
std::string base64_encode(dataplane::QUICMessageEncoder& encoder, std::string_view data) {
  const boost::json::value parsed = boost::json::parse(encoder.encode("f", bytes(data)));
  return std::string(parsed.at("data").as_string());
}

std::string member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) std::abort();
  return std::string(value->get_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const dataplane::QUICMessageHeader header{"token", "127.0.0.1:9", "tunnel"};
  dataplane::QUICMessageEncoder encoder(header);
  const auto full = dataplane::decode_relay_message_json(text);
  std::optional<dataplane::RelayDatagram> message(std::in_place);
  if (!dataplane::decode_relay_message_into(text, *message)) message.reset();
  if (full.has_value() != message.has_value()) std::abort();
  if (message && (message->flow_id != full->flow_id || message->data != full->data)) std::abort();
  if (message) {
    if (message->data.empty()) std::abort();
    const std::string out(encoder.encode(message->flow_id, bytes(message->data)));
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(out, ec);
    if (ec || !parsed.is_object()) std::abort();
    const auto& object = parsed.get_object();
    if (member(object, "flow_id") != message->flow_id) std::abort();
    if (member(object, "protocol") != "udp" || member(object, "tunnel_id") != "tunnel")
      std::abort();
    auto echoed = base64_decode(member(object, "data"));
    if (!echoed || *echoed != message->data) std::abort();
  }

  if (auto decoded = base64_decode(text)) {
    auto again = base64_decode(base64_encode(encoder, *decoded));
    if (!again || *again != *decoded) std::abort();
  }
  auto round = base64_decode(base64_encode(encoder, text));
  if (!round || *round != text) std::abort();
  return 0;
}
