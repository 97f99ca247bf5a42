#include "dataplane/reverse/quic_message.hpp"

#include <sodium.h>

#include <boost/json.hpp>

namespace quorvantis::dataplane {

namespace json = boost::json;

namespace {

// True for text that JSON carries between quotes as it is: printable ASCII
// without quote and backslash.
bool plain_text(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, std::string_view value) {
  if (plain_text(value)) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  out += json::serialize(json::string(value));
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  append_string(out, value);
}

void append_base64(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t at = out.size();
  const std::size_t room = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + room);
  sodium_bin2base64(out.data() + at, room, data.data(), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
}

// The next plain string at `at` (a quote, plain text, a quote); empty when
// there is none there. Moves `at` past it.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t begin = at + 1;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      at = i + 1;
      return text.substr(begin, i - begin);
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
  }
  return std::nullopt;
}

enum class Verdict { deliver, drop, unsure };

// The relay's own shape: {"k":"v",...} without blanks, every value a plain
// string, no member twice. Unsure about anything else.
Verdict decode_plain(std::string_view payload, RelayDatagram& out) {
  if (payload.size() < 2 || payload.front() != '{') return Verdict::unsure;
  std::optional<std::string_view> flow_id, protocol, data;
  bool tunnel_seen = false;
  std::size_t at = 1;
  if (payload[at] != '}') {
    for (;;) {
      auto key = plain_string(payload, at);
      if (!key || at >= payload.size() || payload[at] != ':') return Verdict::unsure;
      ++at;
      auto value = plain_string(payload, at);
      if (!value || at >= payload.size()) return Verdict::unsure;
      std::optional<std::string_view>* slot = nullptr;
      if (*key == "flow_id") slot = &flow_id;
      if (*key == "protocol") slot = &protocol;
      if (*key == "data") slot = &data;
      if (slot != nullptr) {
        if (slot->has_value()) return Verdict::unsure;
        *slot = value;
      } else if (*key == "tunnel_id") {
        if (tunnel_seen) return Verdict::unsure;
        tunnel_seen = true;
      } else {
        return Verdict::unsure;  // other members: the full parser decides
      }
      if (payload[at] == '}') break;
      if (payload[at] != ',') return Verdict::unsure;
      ++at;
    }
  }
  if (at + 1 != payload.size()) return Verdict::unsure;
  if (protocol.value_or("") != "udp" || data.value_or("").empty()) return Verdict::drop;
  if (!Base64DecodeInto(*data, out.data) || out.data.empty()) return Verdict::drop;
  out.flow_id.assign(flow_id.value_or(""));
  return Verdict::deliver;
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

bool Base64DecodeInto(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(length);
  return true;
}

QUICMessageEncoder::QUICMessageEncoder(const QUICMessageHeader& header) {
  head_ = "{";
  append_member(head_, "auth", header.auth);
  head_ += ",\"data\":\"";
  middle_ = "\",";
  append_member(middle_, "dst", header.dst);
  middle_ += ",\"flow_id\":";
  tail_ = ",\"protocol\":\"udp\",";
  append_member(tail_, "tunnel_id", header.tunnel_id);
  tail_ += '}';
}

std::string_view QUICMessageEncoder::encode(std::string_view flow_id,
                                            std::span<const std::uint8_t> data) {
  out_.assign(head_);
  append_base64(out_, data);
  out_ += middle_;
  append_string(out_, flow_id);
  out_ += tail_;
  return out_;
}

std::optional<RelayDatagram> decode_relay_message_json(std::string_view payload) {
  boost::system::error_code ec;
  json::value value = json::parse(payload, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::object& object = value.get_object();
  std::string tunnel_id, protocol, data;
  RelayDatagram out;
  if (!take_string(object, "tunnel_id", tunnel_id) ||
      !take_string(object, "flow_id", out.flow_id) || !take_string(object, "protocol", protocol) ||
      !take_string(object, "data", data)) {
    return std::nullopt;
  }
  if (protocol != "udp" || data.empty()) return std::nullopt;
  if (!Base64DecodeInto(data, out.data) || out.data.empty()) return std::nullopt;
  return out;
}

bool decode_relay_message_into(std::string_view payload, RelayDatagram& out) {
  switch (decode_plain(payload, out)) {
    case Verdict::deliver:
      return true;
    case Verdict::drop:
      return false;
    case Verdict::unsure:
      break;
  }
  auto full = decode_relay_message_json(payload);
  if (!full) return false;
  out = std::move(*full);
  return true;
}

std::string flow_id_text(const boost::asio::ip::udp::endpoint& sender) {
  auto address = sender.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(sender.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  return "[" + address.to_string() + "]:" + port;
}

}  // namespace quorvantis::dataplane
