/*
 * Translates between raw datagrams and the JSON messages exchanged with the relay, with payloads
 * in Base64. Encoding writes the object by hand around escaped values; decoding parses, checks and
 * unpacks it, and returns nothing for input it does not accept, without giving a reason.
 */
#include "dataplane/quic_message.hpp"

#include <sodium.h>

#include <boost/json.hpp>

namespace quorvantis::dataplane {

namespace json = boost::json;

namespace {

// Only the value is escaped. The key is copied as it stands, so it must need no escaping.
void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  out += json::serialize(json::string(value));
}

// A member that must be a string when present; null counts as absent.
bool take_string(const json::object& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out.assign(it->value().get_string().begin(), it->value().get_string().end());
  return true;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  // The computed length includes a terminating NUL: 3 bytes give 4 characters, so 5 here.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // An upper bound that padding reduces: "TQ==" reserves 3 bytes and decodes to 1, and the resize
  // below trims the rest.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may stop at a foreign character and still succeed, so the
  // end is compared too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string encode_quic_message(const QUICMessageHeader& header, std::string_view flow_id,
                                std::span<const std::uint8_t> data) {
  std::string out;
  // Base64 rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(96 + header.auth.size() + header.dst.size() + header.tunnel_id.size() +
              flow_id.size() + (data.size() + 2) / 3 * 4);
  out += '{';
  append_member(out, "auth", header.auth);
  out += ',';
  append_member(out, "data", Base64Encode(data));
  out += ',';
  append_member(out, "dst", header.dst);
  out += ',';
  append_member(out, "flow_id", flow_id);
  out += ",\"protocol\":\"udp\",";
  append_member(out, "tunnel_id", header.tunnel_id);
  out += '}';
  return out;
}

std::optional<RelayDatagram> decode_relay_message(std::string_view payload) {
  boost::system::error_code ec;
  json::value value = json::parse(payload, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::object& object = value.get_object();
  std::string tunnel_id, protocol, data;
  RelayDatagram out;
  // tunnel_id is checked for its type only; its value is not returned.
  if (!take_string(object, "tunnel_id", tunnel_id) ||
      !take_string(object, "flow_id", out.flow_id) || !take_string(object, "protocol", protocol) ||
      !take_string(object, "data", data)) {
    return std::nullopt;
  }
  // An absent member left its string empty, so a message without protocol or data is refused here.
  if (protocol != "udp" || data.empty()) return std::nullopt;
  auto decoded = Base64Decode(data);
  if (!decoded || decoded->empty()) return std::nullopt;
  out.data = std::move(*decoded);
  return out;
}

std::string flow_id_text(const boost::asio::ip::udp::endpoint& sender) {
  auto address = sender.address();
  // An IPv4 sender seen through an IPv6 socket gets the same text as one seen directly.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(sender.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  return "[" + address.to_string() + "]:" + port;
}

}  // namespace quorvantis::dataplane
