/*
 * Converts the protocol records to and from JSON. For encoding, a Build overload lists the
 * record's keys through a Writer, and nested records go through their own Build with the same
 * Status, so the first failure at any depth reaches Encoded. For decoding, DecodeRecord checks
 * that the value is an object, wraps it in a Reader and calls the matching Fill, which comes back
 * to DecodeRecord for nested records. The public functions are generated from these two paths by
 * QV_V1_RECORD. Nothing ties the key names in Build to those in Fill, so a changed key must be
 * changed in both.
 */
#include "protocol/v1/types.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

namespace quorvantis::v1 {

namespace json = boost::json;

namespace {

// ---- encoding --------------------------------------------------------------

// Collects the first encoding failure (only a time outside the writable year
// range can fail) while the object is built.
class Writer {
 public:
  // The status belongs to the caller and is shared with the writers of nested records; it must
  // outlive this object.
  explicit Writer(support::Status& status) : status_(status) {}

  // A new key is appended to the object, so the order of the calls is the order of the keys in the
  // output. Returning the writer allows the calls to be chained.
  Writer& str(std::string_view key, const std::string& v) {
    obj_[key] = v;
    return *this;
  }
  // An empty string and a missing key look the same to the receiver. The Reader leaves the field
  // as it was in that case, so a fresh record ends up empty.
  Writer& str_omitempty(std::string_view key, const std::string& v) {
    if (!v.empty()) obj_[key] = v;
    return *this;
  }
  Writer& i64(std::string_view key, int64_t v) {
    obj_[key] = v;
    return *this;
  }
  Writer& i64_omitempty(std::string_view key, int64_t v) {
    if (v != 0) obj_[key] = v;
    return *this;
  }
  Writer& boolean(std::string_view key, bool v) {
    obj_[key] = v;
    return *this;
  }
  Writer& bool_omitempty(std::string_view key, bool v) {
    if (v) obj_[key] = v;
    return *this;
  }
  // Keeps three states apart: absent writes no key, while a present false is still written as
  // false.
  Writer& opt_bool_omitempty(std::string_view key, const std::optional<bool>& v) {
    if (v) obj_[key] = *v;
    return *this;
  }
  // Unlike the omitempty writers, this one keeps the key and writes null for an absent value.
  // Reader::opt_i64 turns that null back into an absent value.
  Writer& opt_i64(std::string_view key, const std::optional<int64_t>& v) {
    if (v) {
      obj_[key] = *v;
    } else {
      obj_[key] = nullptr;
    }
    return *this;
  }
  Writer& time(std::string_view key, const Time& t) {
    obj_[key] = TimeValue(t);
    return *this;
  }
  Writer& opt_time(std::string_view key, const std::optional<Time>& t) {
    if (t) {
      obj_[key] = TimeValue(*t);
    } else {
      obj_[key] = nullptr;
    }
    return *this;
  }
  // Takes an already built value, such as a nested record or an array, and moves it in.
  Writer& value(std::string_view key, json::value v) {
    obj_[key] = std::move(v);
    return *this;
  }

  // Moves the object out, so this must be the last call on a writer.
  json::value done() { return std::move(obj_); }

 private:
  // A time that cannot be written becomes null and the build goes on. ToJSON returns that null to
  // its caller, while Encoded sees the status and discards the whole value.
  json::value TimeValue(const Time& t) {
    auto text = FormatRFC3339(t);
    if (!text) {
      // Only the first failure is kept; later ones must not replace it.
      if (status_) status_ = std::unexpected(text.error());
      return nullptr;
    }
    return json::string(*text);
  }

  json::object obj_;
  support::Status& status_;
};

json::value Build(const ErrorPayload& r, support::Status& s) {
  return Writer(s).str("message", r.Message).done();
}

json::value Build(const LifecycleEventPayload& r, support::Status& s) {
  return Writer(s)
      .str("tunnel_id", r.TunnelID)
      .str_omitempty("status", r.Status)
      .str_omitempty("public_url", r.PublicURL)
      .str_omitempty("reason", r.Reason)
      .done();
}

// A RedirectHTTP of false gives "redirect_http":false, while an absent one gives no key, so the
// receiver can tell a choice from a missing one.
json::value Build(const TunnelCreateRequest& r, support::Status& s) {
  return Writer(s)
      .str("protocol", r.Protocol)
      .str("target_addr", r.TargetAddr)
      .str("user_id", r.UserID)
      .opt_bool_omitempty("redirect_http", r.RedirectHTTP)
      .opt_bool_omitempty("tls_insecure_skip_verify", r.TLSInsecureSkipVerify)
      .str_omitempty("tls_server_name", r.TLSServerName)
      .opt_bool_omitempty("disable_spa_shim", r.DisableSPAShim)
      .opt_bool_omitempty("is_public", r.IsPublic)
      .done();
}

// The keys are the same whatever is known: with only State set, the three numbers and reset_at are
// all written as null.
json::value Build(const LifetimeLimitIndicator& r, support::Status& s) {
  return Writer(s)
      .str("state", r.State)
      .opt_i64("used_seconds", r.UsedSeconds)
      .opt_i64("remaining_seconds", r.RemainingSeconds)
      .opt_i64("total_seconds", r.TotalSeconds)
      .opt_time("reset_at", r.ResetAt)
      .done();
}

json::value Build(const TrafficLimitIndicator& r, support::Status& s) {
  return Writer(s)
      .str("state", r.State)
      .opt_i64("used_bytes", r.UsedBytes)
      .opt_i64("remaining_bytes", r.RemainingBytes)
      .opt_i64("total_bytes", r.TotalBytes)
      .done();
}

json::value Build(const MonthlyEgressLimitIndicator& r, support::Status& s) {
  return Writer(s)
      .str("state", r.State)
      .opt_i64("used_bytes", r.UsedBytes)
      .opt_i64("remaining_bytes", r.RemainingBytes)
      .opt_i64("total_bytes", r.TotalBytes)
      .opt_time("reset_at", r.ResetAt)
      .done();
}

json::value Build(const HTTPRPMLimitIndicator& r, support::Status& s) {
  return Writer(s)
      .str("state", r.State)
      .opt_i64("used_requests", r.UsedRequests)
      .opt_i64("remaining_requests", r.RemainingRequests)
      .opt_i64("total_requests", r.TotalRequests)
      .opt_time("reset_at", r.ResetAt)
      .done();
}

// Passing `s` down means that an unwritable ResetAt in one indicator fails the encoding of the
// whole record.
json::value Build(const LimitIndicators& r, support::Status& s) {
  return Writer(s)
      .time("as_of", r.AsOf)
      .value("lifetime", Build(r.Lifetime, s))
      .value("traffic", Build(r.Traffic, s))
      .value("monthly_egress", Build(r.MonthlyEgress, s))
      .value("http_rpm", Build(r.HTTPRPM, s))
      .done();
}

// Times are written even when unset: a zero Time comes out as "0001-01-01T00:00:00Z", which
// decodes to the zero value again.
json::value Build(const Tunnel& r, support::Status& s) {
  Writer w(s);
  w.str("id", r.ID)
      .i64_omitempty("user_id", r.UserID)
      .str_omitempty("owner_login", r.OwnerLogin)
      .str("protocol", r.Protocol)
      .str("target_addr", r.TargetAddr)
      .str("public_url", r.PublicURL)
      .str("status", r.Status)
      .time("created_at", r.CreatedAt)
      .time("last_active", r.LastActive)
      .i64("connections", r.Connections)
      .boolean("redirect_http", r.RedirectHTTP)
      .str_omitempty("transport", r.Transport)
      .bool_omitempty("tls_insecure_skip_verify", r.TLSInsecureSkipVerify)
      .str_omitempty("tls_server_name", r.TLSServerName)
      .bool_omitempty("disable_spa_shim", r.DisableSPAShim)
      .boolean("reachable", r.Reachable)
      .time("reach_check_at", r.ReachCheckAt)
      .i64("bytes_used", r.BytesUsed)
      .time("expires_at", r.ExpiresAt)
      .i64("traffic_limit_bytes", r.TrafficLimitBytes)
      .bool_omitempty("is_guest", r.IsGuest)
      .boolean("is_public", r.IsPublic);
  // An absent value drops the key instead of writing null, which is why the chain is broken off
  // and the writer has a name.
  if (r.LimitIndicators) w.value("limit_indicators", Build(*r.LimitIndicators, s));
  return w.done();
}

// An empty vector is written as [], not null. A single tunnel with an unwritable time makes Encode
// fail for the whole list.
json::value Build(const TunnelListResponse& r, support::Status& s) {
  json::array tunnels;
  for (const auto& t : r.Tunnels) tunnels.push_back(Build(t, s));
  return Writer(s)
      .boolean("exists", r.Exists)
      .str_omitempty("status", r.Status)
      .value("tunnels", std::move(tunnels))
      .i64("count", r.Count)
      .i64("total", r.Total)
      .done();
}

json::value Build(const Envelope& r, support::Status& s) {
  Writer w(s);
  w.str("type", r.Type);
  // The stored text is parsed and embedded as JSON, so the payload {"a":1} appears as an object
  // and not as a quoted string. The text "null" is not empty and is written as null.
  if (!r.Payload.empty()) {
    auto payload = ParseJSON(r.Payload);
    if (payload) {
      // A payload that does not parse is left out of the object, and the error is recorded unless
      // an earlier one is already there.
      w.value("payload", std::move(*payload));
    } else if (s) {
      s = std::unexpected(
          support::wrap("json: error calling MarshalJSON for payload", std::move(payload.error())));
    }
  }
  return w.done();
}

// Builds the complete value first and checks the status afterwards, since Build itself has no way
// to stop early.
template <class Record>
support::Result<json::value> Encoded(const Record& r) {
  support::Status status;
  json::value v = Build(r, status);
  if (!status) return std::unexpected(std::move(status.error()));
  return v;
}

// ---- decoding --------------------------------------------------------------

const char* KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    // Boost.JSON has separate kinds for signed, unsigned and floating-point numbers; all three are
    // reported as "number".
    default:
      return "number";
  }
}

// Numbers are quoted with their value, other kinds by kind alone. An id of 7 reads "json: cannot
// unmarshal number 7 into field v1.Tunnel.id of type string".
support::Error TypeError(const json::value& v, std::string_view where, std::string_view type) {
  std::string kind = KindOf(v);
  if (kind == "number") kind = "number " + json::serialize(v);
  return support::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, where, type));
}

// Declared ahead because Reader and DecodeRecord call each other for nested records.
template <class Record>
support::Status DecodeRecord(const json::value& v, Record& r, std::string_view name);

// Reads the keys of one object into fields; keeps the first error.
class Reader {
 public:
  // The object is only referenced and must outlive the reader; the record name is copied and
  // becomes the prefix of field names in errors.
  Reader(const json::object& obj, std::string_view record) : obj_(obj), record_(record) {}

  // A value of the wrong type leaves the field alone and records an error, but the following keys
  // are still read. A record can therefore be partly changed when decoding fails.
  Reader& str(std::string_view key, std::string& out) {
    if (const json::value* v = Find(key)) {
      if (v->is_string()) {
        out.assign(v->get_string().data(), v->get_string().size());
      } else {
        Fail(*v, key, "string");
      }
    }
    return *this;
  }
  Reader& boolean(std::string_view key, bool& out) {
    if (const json::value* v = Find(key)) {
      if (v->is_bool()) {
        out = v->get_bool();
      } else {
        Fail(*v, key, "bool");
      }
    }
    return *this;
  }
  Reader& opt_bool(std::string_view key, std::optional<bool>& out) {
    // Null has to be tested first, because Find reports null and a missing key alike, and only
    // null may clear the value.
    if (IsNull(key)) {
      out.reset();
    } else if (const json::value* v = Find(key)) {
      if (v->is_bool()) {
        out = v->get_bool();
      } else {
        Fail(*v, key, "bool");
      }
    }
    return *this;
  }
  Reader& i64(std::string_view key, int64_t& out) {
    if (const json::value* v = Find(key)) {
      if (auto n = ToInt64(*v)) {
        out = *n;
      } else {
        Fail(*v, key, "int64");
      }
    }
    return *this;
  }
  Reader& opt_i64(std::string_view key, std::optional<int64_t>& out) {
    if (IsNull(key)) {
      out.reset();
    } else if (const json::value* v = Find(key)) {
      if (auto n = ToInt64(*v)) {
        out = *n;
      } else {
        Fail(*v, key, "int64");
      }
    }
    return *this;
  }
  Reader& time(std::string_view key, Time& out) {
    if (const json::value* v = Find(key)) ReadTime(*v, key, out);
    return *this;
  }
  Reader& opt_time(std::string_view key, std::optional<Time>& out) {
    if (IsNull(key)) {
      out.reset();
    } else if (const json::value* v = Find(key)) {
      // Works on a copy, so a time that fails to parse leaves the optional as it was, present or
      // absent.
      Time t = out.value_or(Time{});
      if (ReadTime(*v, key, t)) out = t;
    }
    return *this;
  }
  // The nested name extends the path, which gives errors such as
  // "v1.Tunnel.limit_indicators.lifetime.used_seconds". Null leaves the nested record unchanged.
  template <class Record>
  Reader& record(std::string_view key, Record& out) {
    if (const json::value* v = Find(key)) Keep(DecodeRecord(*v, out, Where(key)));
    return *this;
  }
  template <class Record>
  Reader& opt_record(std::string_view key, std::optional<Record>& out) {
    if (IsNull(key)) {
      out.reset();
    } else if (const json::value* v = Find(key)) {
      // Starts from the current value, so keys missing from the JSON keep what an existing record
      // held; an absent one starts from defaults.
      Record r = out.value_or(Record{});
      Keep(DecodeRecord(*v, r, Where(key)));
      out = std::move(r);
    }
    return *this;
  }
  template <class Record>
  Reader& list(std::string_view key, std::vector<Record>& out) {
    if (IsNull(key)) {
      out.clear();
    } else if (const json::value* v = Find(key)) {
      if (!v->is_array()) {
        Fail(*v, key, "list");
        return *this;
      }
      // The list is replaced, never merged: each element starts from a default record, and a null
      // element stays one. Errors name the list field without the index of the element.
      std::vector<Record> items(v->get_array().size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        Keep(DecodeRecord(v->get_array()[i], items[i], Where(key)));
      }
      out = std::move(items);
    }
    return *this;
  }
  // Looks the key up directly instead of through Find, so a null payload is stored as the text
  // "null" and not skipped. The text is serialized anew, so its whitespace may differ from the
  // input.
  Reader& raw(std::string_view key, std::string& out) {
    if (auto it = obj_.find(key); it != obj_.end()) out = json::serialize(it->value());
    return *this;
  }

  // Moves the status out, so it is called once, after the last key.
  support::Status done() { return std::move(status_); }

 private:
  // A present, non-null value; null leaves a field as it was.
  const json::value* Find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  bool IsNull(std::string_view key) const {
    auto it = obj_.find(key);
    return it != obj_.end() && it->value().is_null();
  }
  // The parser stores 1.0 and 1e3 as floating point, so both are refused, as is
  // 9223372036854775808, one above the largest int64. Unsigned values that fit are accepted.
  static std::optional<int64_t> ToInt64(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(v.get_uint64());
    }
    return std::nullopt;
  }
  // Returns true only if `out` was set. A string that is no valid time keeps the error from
  // ParseRFC3339, which quotes the text but does not name the field.
  bool ReadTime(const json::value& v, std::string_view key, Time& out) {
    if (!v.is_string()) {
      Fail(v, key, "time");
      return false;
    }
    auto t = ParseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t) {
      Keep(std::unexpected(std::move(t.error())));
      return false;
    }
    out = *t;
    return true;
  }
  std::string Where(std::string_view key) const { return fmt::format("{}.{}", record_, key); }
  void Fail(const json::value& v, std::string_view key, std::string_view type) {
    Keep(std::unexpected(TypeError(v, Where(key), type)));
  }
  // The first error wins, so the message points at the earliest failing key in the order Fill
  // reads them, not the order in the JSON text.
  void Keep(support::Status s) {
    if (status_ && !s) status_ = std::move(s);
  }

  const json::object& obj_;
  std::string record_;
  support::Status status_;
};

void Fill(Reader& r, ErrorPayload& p) { r.str("message", p.Message); }

// Build leaves out empty values of the last three fields, so decoding into a used record keeps
// their old contents. Start from a fresh record where that matters.
void Fill(Reader& r, LifecycleEventPayload& p) {
  r.str("tunnel_id", p.TunnelID)
      .str("status", p.Status)
      .str("public_url", p.PublicURL)
      .str("reason", p.Reason);
}

// The optional booleans need opt_bool: a missing key keeps them absent in a fresh record, and null
// clears them.
void Fill(Reader& r, TunnelCreateRequest& p) {
  r.str("protocol", p.Protocol)
      .str("target_addr", p.TargetAddr)
      .str("user_id", p.UserID)
      .opt_bool("redirect_http", p.RedirectHTTP)
      .opt_bool("tls_insecure_skip_verify", p.TLSInsecureSkipVerify)
      .str("tls_server_name", p.TLSServerName)
      .opt_bool("disable_spa_shim", p.DisableSPAShim)
      .opt_bool("is_public", p.IsPublic);
}

void Fill(Reader& r, LifetimeLimitIndicator& p) {
  r.str("state", p.State)
      .opt_i64("used_seconds", p.UsedSeconds)
      .opt_i64("remaining_seconds", p.RemainingSeconds)
      .opt_i64("total_seconds", p.TotalSeconds)
      .opt_time("reset_at", p.ResetAt);
}

void Fill(Reader& r, TrafficLimitIndicator& p) {
  r.str("state", p.State)
      .opt_i64("used_bytes", p.UsedBytes)
      .opt_i64("remaining_bytes", p.RemainingBytes)
      .opt_i64("total_bytes", p.TotalBytes);
}

void Fill(Reader& r, MonthlyEgressLimitIndicator& p) {
  r.str("state", p.State)
      .opt_i64("used_bytes", p.UsedBytes)
      .opt_i64("remaining_bytes", p.RemainingBytes)
      .opt_i64("total_bytes", p.TotalBytes)
      .opt_time("reset_at", p.ResetAt);
}

void Fill(Reader& r, HTTPRPMLimitIndicator& p) {
  r.str("state", p.State)
      .opt_i64("used_requests", p.UsedRequests)
      .opt_i64("remaining_requests", p.RemainingRequests)
      .opt_i64("total_requests", p.TotalRequests)
      .opt_time("reset_at", p.ResetAt);
}

void Fill(Reader& r, LimitIndicators& p) {
  r.time("as_of", p.AsOf)
      .record("lifetime", p.Lifetime)
      .record("traffic", p.Traffic)
      .record("monthly_egress", p.MonthlyEgress)
      .record("http_rpm", p.HTTPRPM);
}

// Keys that Build omits for zero, false or empty values need no special case here, because the
// defaults of a fresh Tunnel are those same values.
void Fill(Reader& r, Tunnel& p) {
  r.str("id", p.ID)
      .i64("user_id", p.UserID)
      .str("owner_login", p.OwnerLogin)
      .str("protocol", p.Protocol)
      .str("target_addr", p.TargetAddr)
      .str("public_url", p.PublicURL)
      .str("status", p.Status)
      .time("created_at", p.CreatedAt)
      .time("last_active", p.LastActive)
      .i64("connections", p.Connections)
      .boolean("redirect_http", p.RedirectHTTP)
      .str("transport", p.Transport)
      .boolean("tls_insecure_skip_verify", p.TLSInsecureSkipVerify)
      .str("tls_server_name", p.TLSServerName)
      .boolean("disable_spa_shim", p.DisableSPAShim)
      .boolean("reachable", p.Reachable)
      .time("reach_check_at", p.ReachCheckAt)
      .i64("bytes_used", p.BytesUsed)
      .time("expires_at", p.ExpiresAt)
      .i64("traffic_limit_bytes", p.TrafficLimitBytes)
      .boolean("is_guest", p.IsGuest)
      .boolean("is_public", p.IsPublic)
      .opt_record("limit_indicators", p.LimitIndicators);
}

void Fill(Reader& r, TunnelListResponse& p) {
  r.boolean("exists", p.Exists)
      .str("status", p.Status)
      .list("tunnels", p.Tunnels)
      .i64("count", p.Count)
      .i64("total", p.Total);
}

// The payload is kept as text because its record type depends on `type`; Envelope::DecodePayload
// parses it later.
void Fill(Reader& r, Envelope& p) { r.str("type", p.Type).raw("payload", p.Payload); }

// Picks Fill by the record type and gives every object its own Reader. For a nested record the
// returned status goes to the parent's Keep, which is how an inner error reaches the top.
template <class Record>
support::Status DecodeRecord(const json::value& v, Record& out, std::string_view name) {
  if (v.is_null()) return {};  // null leaves the record as it was
  if (!v.is_object()) {
    return std::unexpected(support::Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(v), name)));
  }
  Reader reader(v.get_object(), name);
  Fill(reader, out);
  return reader.done();
}

}  // namespace

support::Result<json::value> ParseJSON(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  // Tells the parser that no input follows. A number such as 12 is complete only then, since more
  // digits could have come.
  if (!ec) parser.finish(ec);
  // Input that stops too early is kept apart from malformed input, so callers can test for
  // end_of_stream. Text of whitespace only counts as empty: " " gives "EOF", while "[1," gives
  // "unexpected EOF".
  if (ec == json::error::incomplete || (!ec && !parser.done())) {
    bool empty = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return std::unexpected(support::Error(empty ? "EOF" : "unexpected EOF",
                                          support::make_error_code(support::Errc::end_of_stream)));
  }
  // Covers malformed text and also extra characters after a complete value.
  if (ec) {
    return std::unexpected(support::Error(fmt::format("invalid JSON: {}", ec.message()), ec));
  }
  return parser.release();
}

// Defines the public functions of one record. ToJSON drops the status, so it cannot report a
// failure; Encode returns it. The stringized type name, as in "v1.Tunnel", starts the field path
// in decoding errors.
#define QV_V1_RECORD(Type)                                  \
  json::value ToJSON(const Type& r) {                       \
    support::Status ignored;                                \
    return Build(r, ignored);                               \
  }                                                         \
  support::Status FromJSON(const json::value& v, Type& r) { \
    return DecodeRecord(v, r, "v1." #Type);                 \
  }                                                         \
  support::Result<std::string> Encode(const Type& r) {      \
    auto v = Encoded(r);                                    \
    if (!v) return std::unexpected(std::move(v.error()));   \
    return json::serialize(*v);                             \
  }

// Each type listed here needs a Build and a Fill overload above and its declarations in the
// header.
QV_V1_RECORD(ErrorPayload)
QV_V1_RECORD(LifecycleEventPayload)
QV_V1_RECORD(TunnelCreateRequest)
QV_V1_RECORD(LifetimeLimitIndicator)
QV_V1_RECORD(TrafficLimitIndicator)
QV_V1_RECORD(MonthlyEgressLimitIndicator)
QV_V1_RECORD(HTTPRPMLimitIndicator)
QV_V1_RECORD(LimitIndicators)
QV_V1_RECORD(Tunnel)
QV_V1_RECORD(TunnelListResponse)
QV_V1_RECORD(Envelope)

#undef QV_V1_RECORD

}  // namespace quorvantis::v1
