#include <boost/json.hpp>

#include "dataplane/preface.hpp"

// The preface's text form, apart from the stream reading in preface.cpp, so
// that it can be checked (and fuzzed) without a session.

namespace quorvantis::dataplane {

namespace json = boost::json;
using support::Result;

Result<StreamPreface> decode_preface(std::string_view line) {
  boost::system::error_code ec;
  json::value value = json::parse(line, ec);
  if (ec) return support::fail("decode stream preface: " + ec.message());
  StreamPreface preface;
  if (value.is_null()) return preface;
  if (!value.is_object()) return support::fail("decode stream preface: not a JSON object");
  for (const auto& member : value.as_object()) {
    const json::value& v = member.value();
    if (!v.is_string() && !v.is_null()) {
      return support::fail("decode stream preface: member \"" + std::string(member.key()) +
                           "\" is not a string");
    }
    std::string text = v.is_string() ? std::string(v.as_string()) : std::string();
    if (member.key() == "proto") preface.proto = std::move(text);
    if (member.key() == "dst") preface.dst = std::move(text);
  }
  return preface;
}

Result<std::string> encodePreface(const std::map<std::string, std::string>& members) {
  json::object object;
  for (const auto& [key, value] : members) object[key] = value;  // the map keeps keys sorted
  return json::serialize(object) + "\n";
}

std::string setup_error_reply(const support::Error& error) {
  json::object reply;
  reply["error"] = error.message();
  reply["ok"] = false;
  return json::serialize(reply) + "\n";
}

}  // namespace quorvantis::dataplane
