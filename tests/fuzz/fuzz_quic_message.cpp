// Datagram messages from the relay over QUIC, and the base64 inside them.
// The direct reader of plain messages answers as the full JSON parser does.
// A message that decodes carries data that the client's own encoding of a
// message for the same flow gives back unchanged; base64 of any bytes
// decodes to those bytes, and accepted base64 decodes to what re-encodes
// and decodes the same.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "dataplane/reverse/quic_message.hpp"

using namespace quorvantis;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) std::abort();
  return std::string(value->get_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto full = dataplane::decode_relay_message_json(text);
  const auto message = dataplane::decode_relay_message(text);
  if (full.has_value() != message.has_value()) std::abort();
  if (message && (message->flow_id != full->flow_id || message->data != full->data)) std::abort();
  if (message) {
    if (message->data.empty()) std::abort();
    const dataplane::QUICMessageHeader header{"token", "127.0.0.1:9", "tunnel"};
    const std::string out =
        dataplane::encode_quic_message(header, message->flow_id, bytes(message->data));
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(out, ec);
    if (ec || !parsed.is_object()) std::abort();
    const auto& object = parsed.get_object();
    if (member(object, "flow_id") != message->flow_id) std::abort();
    if (member(object, "protocol") != "udp" || member(object, "tunnel_id") != "tunnel")
      std::abort();
    auto echoed = dataplane::Base64Decode(member(object, "data"));
    if (!echoed || *echoed != message->data) std::abort();
  }

  if (auto decoded = dataplane::Base64Decode(text)) {
    auto again = dataplane::Base64Decode(dataplane::Base64Encode(bytes(*decoded)));
    if (!again || *again != *decoded) std::abort();
  }
  auto round = dataplane::Base64Decode(dataplane::Base64Encode(bytes(text)));
  if (!round || *round != text) std::abort();
  return 0;
}
