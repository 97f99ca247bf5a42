#include "inspect/records.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "inspect/decode.hpp"
#include "support/strings.hpp"

namespace quorvantis::inspect {

namespace json = boost::json;

namespace {

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string header_value(const Header& h, bool reveal) {
  return !reveal && IsSecretHeader(h.name) ? MaskValue(h.value) : h.value;
}

json::object headers_json(const Headers& headers, bool reveal) {
  json::object out;
  for (const Header& h : headers) {
    // Names keep the spelling of their first appearance; values join it.
    auto it = std::find_if(out.begin(), out.end(), [&](const json::key_value_pair& kv) {
      return support::EqualFold(kv.key(), h.name);
    });
    if (it == out.end()) {
      out[h.name] = json::array{json::string(header_value(h, reveal))};
    } else {
      it->value().as_array().emplace_back(json::string(header_value(h, reveal)));
    }
  }
  return out;
}

std::string raw_of(const Message& m, bool reveal) {
  std::string raw = reveal ? m.head.raw : MaskHead(m.head.raw);
  raw += m.head.chunked ? m.wire : m.body;
  return raw;
}

bool is_text(std::string_view bytes) {
  return support::IsValidUTF8(bytes) && bytes.find('\0') == std::string_view::npos;
}

std::string content_type(const Message& m) {
  const std::string* type = FindHeader(m.head.headers, "content-type");
  return type != nullptr ? *type : "";
}

json::object body_json(const Message& m, const RecordOptions& options) {
  json::object body;
  std::string error;
  bool truncated = false;
  std::string decoded = DisplayBody(m, options.decode_limit, &error, &truncated);
  body["size"] = m.body_size;
  body["stored"] = m.body.size();
  body["truncated"] = m.truncated;
  const std::string* coding = FindHeader(m.head.headers, "content-encoding");
  body["encoding"] = coding != nullptr ? *coding : "";
  body["content_type"] = content_type(m);
  if (!error.empty()) body["decode_error"] = error;
  body["decoded_truncated"] = truncated;
  if (is_text(decoded)) {
    body["text"] = decoded;
  } else {
    body["base64"] = base64(decoded);
  }
  return body;
}

json::object message_json(const Message& m, bool request, const RecordOptions& options) {
  json::object out;
  if (request) {
    out["method"] = m.head.method;
    out["proto"] = m.head.proto;
    out["headers"] = headers_json(m.head.headers, options.reveal);
    out["uri"] = m.head.target;
  } else {
    out["status"] =
        std::to_string(m.head.status) + (m.head.reason.empty() ? "" : " ") + m.head.reason;
    out["status_code"] = m.head.status;
    out["proto"] = m.head.proto;
    out["headers"] = headers_json(m.head.headers, options.reveal);
  }
  if (options.raw) out["raw"] = base64(raw_of(m, options.reveal));
  out["body_size"] = m.body_size;
  out["truncated"] = m.truncated;
  out["complete"] = m.complete;
  if (!m.trailers.empty()) out["trailers"] = headers_json(m.trailers, options.reveal);
  if (options.body) out["body"] = body_json(m, options);
  return out;
}

const char* opcode_name(std::uint8_t opcode) {
  switch (opcode) {
    case 0:
      return "continuation";
    case 1:
      return "text";
    case 2:
      return "binary";
    case 8:
      return "close";
    case 9:
      return "ping";
    case 10:
      return "pong";
    default:
      return "reserved";
  }
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string target_base(const TunnelInfo& tunnel) {
  std::string addr = tunnel.addr;
  if (addr.find(':') == std::string::npos) addr = "127.0.0.1:" + addr;
  return "http://" + addr;
}

std::string public_base(const TunnelInfo& tunnel) {
  std::string url = tunnel.public_url;
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path != std::string::npos) url.resize(path);
  return url;
}

bool contains_folded(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return support::ToLower(haystack).find(support::ToLower(needle)) != std::string::npos;
}

bool message_matches(const Message& m, std::string_view q) {
  for (const Header& h : m.head.headers) {
    if (contains_folded(h.name, q) || contains_folded(h.value, q)) return true;
  }
  return contains_folded(DisplayBody(m, 4 * 1024 * 1024), q);
}

void diff_json(const json::value& a, const json::value& b, const std::string& path,
               json::array& out) {
  constexpr std::size_t kMaxDifferences = 100;
  if (out.size() >= kMaxDifferences) return;
  if (a.is_object() && b.is_object()) {
    for (const auto& kv : a.as_object()) {
      const std::string key_path = path + "/" + std::string(kv.key());
      if (const json::value* other = b.as_object().if_contains(kv.key())) {
        diff_json(kv.value(), *other, key_path, out);
      } else {
        out.push_back(
            json::object{{"path", key_path}, {"original", kv.value()}, {"replay", nullptr}});
      }
    }
    for (const auto& kv : b.as_object()) {
      if (!a.as_object().contains(kv.key())) {
        out.push_back(json::object{{"path", path + "/" + std::string(kv.key())},
                                   {"original", nullptr},
                                   {"replay", kv.value()}});
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
      const std::string index_path = path + "/" + std::to_string(i);
      if (i >= x.size()) {
        out.push_back(json::object{{"path", index_path}, {"original", nullptr}, {"replay", y[i]}});
      } else if (i >= y.size()) {
        out.push_back(json::object{{"path", index_path}, {"original", x[i]}, {"replay", nullptr}});
      } else {
        diff_json(x[i], y[i], index_path, out);
      }
    }
    return;
  }
  if (a != b) out.push_back(json::object{{"path", path}, {"original", a}, {"replay", b}});
}

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

json::object header_values(const Headers& headers) { return headers_json(headers, false); }

}  // namespace

bool IsSecretHeader(std::string_view name) {
  for (std::string_view secret :
       {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"}) {
    if (support::EqualFold(name, secret)) return true;
  }
  return false;
}

std::string MaskValue(std::string_view value) {
  std::string out(value);
  for (std::size_t i = 4; i < out.size(); ++i) out[i] = '*';
  return out;
}

std::string MaskHead(std::string_view raw_head) {
  std::string out(raw_head);
  std::size_t line_start = out.find('\n');  // the start line is kept
  while (line_start != std::string::npos && line_start + 1 < out.size()) {
    const std::size_t begin = line_start + 1;
    const std::size_t end = out.find('\n', begin);
    const std::size_t line_end = end == std::string::npos ? out.size() : end;
    const std::size_t colon = out.find(':', begin);
    if (colon != std::string::npos && colon < line_end &&
        IsSecretHeader(std::string_view(out).substr(begin, colon - begin))) {
      std::size_t value = colon + 1;
      while (value < line_end && (out[value] == ' ' || out[value] == '\t')) ++value;
      std::size_t value_end = line_end;
      if (value_end > value && out[value_end - 1] == '\r') --value_end;
      for (std::size_t i = value + 4; i < value_end; ++i) out[i] = '*';
    }
    line_start = end;
  }
  return out;
}

std::string DisplayBody(const Message& message, std::size_t limit, std::string* error,
                        bool* truncated) {
  const std::string* coding = FindHeader(message.head.headers, "content-encoding");
  Decoded decoded = DecodeContent(coding != nullptr ? *coding : "", message.body, limit);
  if (error != nullptr) *error = decoded.error;
  if (truncated != nullptr) *truncated = decoded.truncated || message.truncated;
  if (!decoded.error.empty()) return message.body.substr(0, limit);
  return std::move(decoded.bytes);
}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd(day);
  const auto since_midnight = duration_cast<nanoseconds>(time - day);
  const auto h = duration_cast<hours>(since_midnight);
  const auto m = duration_cast<minutes>(since_midnight - h);
  const auto s = duration_cast<seconds>(since_midnight - h - m);
  const auto ns = (since_midnight - h - m - s).count();
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()),
                static_cast<long long>(ns));
  return text;
}

json::object RecordJSON(const Exchange& e, RecordOptions options) {
  json::object out;
  out["id"] = e.id;
  out["uri"] = "/api/requests/http/" + e.id;
  out["tunnel_name"] = e.tunnel_name;
  out["remote_addr"] = "";
  out["start"] = Rfc3339(e.start);
  out["duration"] = e.duration ? e.duration->count() : 0;
  if (e.inspectable) {
    out["request"] = message_json(e.request, true, options);
  } else {
    out["request"] = json::object{
        {"method", ""}, {"proto", ""}, {"headers", json::object{}}, {"uri", ""}, {"raw", ""}};
  }
  if (e.response) {
    out["response"] = message_json(*e.response, false, options);
  } else {
    out["response"] = nullptr;
  }
  out["inspectable"] = e.inspectable;
  out["note"] = e.note;
  out["replay_of"] = e.replay_of;
  out["connection"] = e.connection;
  out["bytes_to_service"] = e.bytes_to_backend;
  out["bytes_from_service"] = e.bytes_from_backend;
  if (!e.informational.empty()) {
    json::array interim;
    for (const Head& h : e.informational) interim.push_back(h.status);
    out["informational"] = std::move(interim);
  }
  if (!e.frames.empty() || e.frames_dropped > 0) {
    json::array frames;
    for (const FrameRecord& f : e.frames) {
      json::object frame{{"direction", f.from_client ? "client" : "service"},
                         {"opcode", f.opcode},
                         {"type", opcode_name(f.opcode)},
                         {"fin", f.fin},
                         {"length", f.length}};
      if (f.opcode == 1 && is_text(f.payload)) {
        frame["text"] = f.payload;
      } else {
        frame["base64"] = base64(f.payload);
      }
      if (f.close_code) frame["close_code"] = *f.close_code;
      frames.push_back(std::move(frame));
    }
    out["websocket"] = json::object{{"frames", std::move(frames)}, {"dropped", e.frames_dropped}};
  }
  return out;
}

boost::json::object HarLog(const std::vector<ExchangePtr>& exchanges, const TunnelInfo& tunnel,
                           std::string_view version, bool reveal) {
  return HarLog(
      exchanges, [&tunnel](const Exchange&) -> const TunnelInfo& { return tunnel; }, version,
      reveal);
}

boost::json::object HarLog(const std::vector<ExchangePtr>& exchanges, const TunnelOf& tunnel_of,
                           std::string_view version, bool reveal) {
  json::array entries;
  for (const ExchangePtr& ptr : exchanges) {
    const Exchange& e = *ptr;
    if (!e.inspectable) continue;
    const TunnelInfo& tunnel = tunnel_of(e);
    auto har_headers = [reveal](const Headers& headers) {
      json::array out;
      for (const Header& h : headers) {
        out.push_back(json::object{{"name", h.name}, {"value", header_value(h, reveal)}});
      }
      return out;
    };
    const std::string& target = e.request.head.target;
    json::array query;
    if (const std::size_t q = target.find('?'); q != std::string::npos) {
      std::string_view rest = std::string_view(target).substr(q + 1);
      while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        query.push_back(
            json::object{{"name", pair.substr(0, eq)},
                         {"value", eq == std::string_view::npos ? "" : pair.substr(eq + 1)}});
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    json::object request{{"method", e.request.head.method},
                         {"url", (target.starts_with("http") ? "" : public_base(tunnel)) + target},
                         {"httpVersion", e.request.head.proto},
                         {"cookies", json::array{}},
                         {"headers", har_headers(e.request.head.headers)},
                         {"queryString", std::move(query)},
                         {"headersSize", e.request.head.raw.size()},
                         {"bodySize", e.request.body_size}};
    if (e.request.body_size > 0) {
      const std::string body = DisplayBody(e.request, 4 * 1024 * 1024);
      request["postData"] = json::object{{"mimeType", content_type(e.request)},
                                         {"text", is_text(body) ? body : base64(body)}};
    }
    json::object response{{"status", 0},
                          {"statusText", ""},
                          {"httpVersion", ""},
                          {"cookies", json::array{}},
                          {"headers", json::array{}},
                          {"content", json::object{{"size", 0}, {"mimeType", ""}}},
                          {"redirectURL", ""},
                          {"headersSize", -1},
                          {"bodySize", -1}};
    if (e.response) {
      const Message& r = *e.response;
      const std::string body = DisplayBody(r, 4 * 1024 * 1024);
      json::object content{{"size", body.size()}, {"mimeType", content_type(r)}};
      if (is_text(body)) {
        content["text"] = body;
      } else {
        content["text"] = base64(body);
        content["encoding"] = "base64";
      }
      const std::string* location = FindHeader(r.head.headers, "location");
      response = json::object{{"status", r.head.status},
                              {"statusText", r.head.reason},
                              {"httpVersion", r.head.proto},
                              {"cookies", json::array{}},
                              {"headers", har_headers(r.head.headers)},
                              {"content", std::move(content)},
                              {"redirectURL", location != nullptr ? *location : ""},
                              {"headersSize", r.head.raw.size()},
                              {"bodySize", r.body_size}};
    }
    const double ms =
        e.duration ? std::chrono::duration<double, std::milli>(*e.duration).count() : 0.0;
    entries.push_back(
        json::object{{"startedDateTime", Rfc3339(e.start)},
                     {"time", ms},
                     {"request", std::move(request)},
                     {"response", std::move(response)},
                     {"cache", json::object{}},
                     {"timings", json::object{{"send", 0}, {"wait", ms}, {"receive", 0}}},
                     {"_id", e.id}});
  }
  return json::object{
      {"log", json::object{{"version", "1.2"},
                           {"creator", json::object{{"name", "quorvantis"}, {"version", version}}},
                           {"pages", json::array{}},
                           {"entries", std::move(entries)}}}};
}

std::string CurlCommand(const Exchange& e, const TunnelInfo& tunnel, bool reveal) {
  std::string out = "curl -X " + shell_quote(e.request.head.method) + " " +
                    shell_quote(target_base(tunnel) + e.request.head.target);
  for (const Header& h : e.request.head.headers) {
    // curl sets these itself from what it sends.
    const bool own = std::ranges::any_of(
        std::initializer_list<std::string_view>{"host", "content-length", "transfer-encoding",
                                                "connection", "expect"},
        [&](std::string_view name) { return support::EqualFold(h.name, name); });
    if (!own) out += " -H " + shell_quote(h.name + ": " + header_value(h, reveal));
  }
  if (e.request.body_size > 0) {
    if (is_text(e.request.body)) {
      out += " --data-binary " + shell_quote(e.request.body);
    } else {
      out += "  # the body (" + std::to_string(e.request.body_size) + " bytes) is binary";
    }
  }
  return out;
}

bool Matches(const Exchange& e, const Filter& f) {
  if (!f.tunnel_name.empty() && e.tunnel_name != f.tunnel_name) return false;
  if (!f.method.empty() && !support::EqualFold(e.request.head.method, f.method)) return false;
  if (!f.path.empty() && !contains_folded(e.request.head.target, f.path)) return false;
  if (!f.status.empty()) {
    if (!e.response) return false;
    const std::string code = std::to_string(e.response->head.status);
    if (f.status.size() == 3 && (f.status.substr(1) == "xx" || f.status.substr(1) == "XX")) {
      if (code[0] != f.status[0]) return false;
    } else if (code != f.status) {
      return false;
    }
  }
  if (f.q.empty()) return true;
  if (contains_folded(e.request.head.target, f.q) || contains_folded(e.note, f.q)) return true;
  if (e.inspectable && message_matches(e.request, f.q)) return true;
  return e.response && message_matches(*e.response, f.q);
}

boost::json::object Diff(const Exchange& original, const Exchange& replay) {
  json::object out;
  const int a_status = original.response ? original.response->head.status : 0;
  const int b_status = replay.response ? replay.response->head.status : 0;
  out["status"] =
      json::object{{"original", a_status}, {"replay", b_status}, {"changed", a_status != b_status}};

  const Headers none;
  const Headers& a_headers = original.response ? original.response->head.headers : none;
  const Headers& b_headers = replay.response ? replay.response->head.headers : none;
  const json::object a = header_values(a_headers);
  const json::object b = header_values(b_headers);
  json::object added, removed, changed;
  for (const auto& kv : a) {
    auto it = std::find_if(b.begin(), b.end(), [&](const json::key_value_pair& other) {
      return support::EqualFold(other.key(), kv.key());
    });
    if (it == b.end()) {
      removed[kv.key()] = kv.value();
    } else if (it->value() != kv.value()) {
      changed[kv.key()] = json::object{{"original", kv.value()}, {"replay", it->value()}};
    }
  }
  for (const auto& kv : b) {
    auto it = std::find_if(a.begin(), a.end(), [&](const json::key_value_pair& other) {
      return support::EqualFold(other.key(), kv.key());
    });
    if (it == a.end()) added[kv.key()] = kv.value();
  }
  out["headers"] = json::object{{"added", std::move(added)},
                                {"removed", std::move(removed)},
                                {"changed", std::move(changed)}};

  const std::string a_body = original.response ? DisplayBody(*original.response, 4 << 20) : "";
  const std::string b_body = replay.response ? DisplayBody(*replay.response, 4 << 20) : "";
  json::object body{{"original_size", a_body.size()}, {"replay_size", b_body.size()}};
  auto a_json = parse_json(a_body);
  auto b_json = parse_json(b_body);
  if (!a_body.empty() && !b_body.empty() && a_json && b_json) {
    json::array differences;
    diff_json(*a_json, *b_json, "", differences);
    body["json"] = true;
    body["changed"] = !differences.empty();
    body["differences"] = std::move(differences);
  } else {
    body["json"] = false;
    body["changed"] = a_body != b_body;
  }
  out["body"] = std::move(body);
  return out;
}

}  // namespace quorvantis::inspect
