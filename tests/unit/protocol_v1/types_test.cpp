/*
 * Checks how the v1 protocol structs turn into JSON text and back, down to key order, omitted keys
 * and error messages. Encode gives text and ToJSON gives the value tree, so exact text is compared
 * for small messages and only the key list for large ones. Decode builds a new struct, while
 * DecodeInto and DecodePayload fill one the caller already holds, so what they leave alone matters
 * as much as what they set. Failures come back in the result object and are tested as values. The
 * time tests cover the RFC 3339 parser and formatter that the struct fields depend on.
 */
#include "protocol/v1/types.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quorvantis::v1 {
namespace {

// Boost.JSON objects iterate in insertion order, so the returned list shows the order in which
// keys were written as well as which are present. The value must be an object, since as_object
// throws on any other kind.
std::vector<std::string> KeysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// An empty user_id is still written, while the settings left out of the initializer give no key at
// all. Comparing the whole text also pins the order and the absence of whitespace.
TEST(Encode, CreateRequestWritesOnlyTheFilledKeysInOrder) {
  TunnelCreateRequest minimal{.Protocol = "http", .TargetAddr = "127.0.0.1:3000", .UserID = ""};
  EXPECT_EQ(*Encode(minimal), R"({"protocol":"http","target_addr":"127.0.0.1:3000","user_id":""})");

  TunnelCreateRequest https{.Protocol = "https",
                            .TargetAddr = "localhost:8443",
                            .UserID = "u",
                            .TLSInsecureSkipVerify = true,
                            .TLSServerName = "localhost"};
  EXPECT_EQ(*Encode(https), R"({"protocol":"https","target_addr":"localhost:8443","user_id":"u",)"
                            R"("tls_insecure_skip_verify":true,"tls_server_name":"localhost"})");

  // Here false is a filled value: redirect_http, tls_insecure_skip_verify and disable_spa_shim
  // must all appear although they are false. Only a field that was never set is skipped, so a
  // request can tell "off" from "not stated".
  TunnelCreateRequest all{.Protocol = "tcp",
                          .TargetAddr = "h:1",
                          .UserID = "u",
                          .RedirectHTTP = false,
                          .TLSInsecureSkipVerify = false,
                          .TLSServerName = "s",
                          .DisableSPAShim = false,
                          .IsPublic = true};
  EXPECT_EQ(KeysOf(ToJSON(all)),
            (std::vector<std::string>{"protocol", "target_addr", "user_id", "redirect_http",
                                      "tls_insecure_skip_verify", "tls_server_name",
                                      "disable_spa_shim", "is_public"}));
}

TEST(Encode, TunnelKeyOrderAndOmittedFields) {
  // A default Tunnel writes 15 of its 23 keys. Zero values do not all behave alike: false
  // redirect_http, reachable and is_public are written, while false is_guest is dropped.
  Tunnel zero;
  // Omitted when empty: user_id, owner_login, transport, tls_*, disable_spa_shim,
  // is_guest, limit_indicators. Zero times are written as year 1.
  EXPECT_EQ(KeysOf(ToJSON(zero)),
            (std::vector<std::string>{"id", "protocol", "target_addr", "public_url", "status",
                                      "created_at", "last_active", "connections", "redirect_http",
                                      "reachable", "reach_check_at", "bytes_used", "expires_at",
                                      "traffic_limit_bytes", "is_public"}));
  EXPECT_EQ(ToJSON(zero).at("created_at"), "0001-01-01T00:00:00Z");

  // Sets each of the eight fields that the zero value omits, so all 23 keys appear. The optional
  // keys have fixed places among the others, such as user_id straight after id, and are not
  // appended at the end.
  Tunnel full;
  full.UserID = 7;
  full.OwnerLogin = "o";
  full.Transport = "ws";
  full.TLSInsecureSkipVerify = true;
  full.TLSServerName = "n";
  full.DisableSPAShim = true;
  full.IsGuest = true;
  // Presence alone decides: an indicators object with nothing filled in still produces the
  // limit_indicators key.
  full.LimitIndicators = LimitIndicators{};
  EXPECT_EQ(KeysOf(ToJSON(full)), (std::vector<std::string>{"id",
                                                            "user_id",
                                                            "owner_login",
                                                            "protocol",
                                                            "target_addr",
                                                            "public_url",
                                                            "status",
                                                            "created_at",
                                                            "last_active",
                                                            "connections",
                                                            "redirect_http",
                                                            "transport",
                                                            "tls_insecure_skip_verify",
                                                            "tls_server_name",
                                                            "disable_spa_shim",
                                                            "reachable",
                                                            "reach_check_at",
                                                            "bytes_used",
                                                            "expires_at",
                                                            "traffic_limit_bytes",
                                                            "is_guest",
                                                            "is_public",
                                                            "limit_indicators"}));
}

// Counters differ from the omitted Tunnel fields: the key is always written, and null stands for
// an unknown amount. That keeps "0 used" apart from "usage not known", and the decoder has to
// preserve the difference.
TEST(Encode, AbsentCountersAreNullAndRoundTrip) {
  LimitIndicators li;
  li.Traffic.State = "ok";
  li.Traffic.UsedBytes = 0;  // present zero stays a number
  EXPECT_EQ(*Encode(li.Traffic),
            R"({"state":"ok","used_bytes":0,"remaining_bytes":null,"total_bytes":null})");
  EXPECT_EQ(*Encode(li.Lifetime),
            R"({"state":"","used_seconds":null,"remaining_seconds":null,"total_seconds":null,)"
            R"("reset_at":null})");
  EXPECT_EQ(KeysOf(ToJSON(li)), (std::vector<std::string>{"as_of", "lifetime", "traffic",
                                                          "monthly_egress", "http_rpm"}));

  // Reads back the text just written: 0 must return as an optional holding 0, and null as an empty
  // optional.
  auto back = Decode<LimitIndicators>(*Encode(li));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Traffic.UsedBytes, std::optional<int64_t>(0));
  EXPECT_FALSE(back->Traffic.RemainingBytes.has_value());
  EXPECT_FALSE(back->Lifetime.ResetAt.has_value());
}

TEST(Decode, MissingUnknownAndNullKeys) {
  // One input covers three rules: the unknown key "extra" is skipped along with its array value,
  // keys that are missing leave the defaults, and a null public_url leaves the empty string.
  auto t = Decode<Tunnel>(R"({"id":"t1","status":"active","extra":[1,2],"public_url":null})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ID, "t1");
  EXPECT_EQ(t->UserID, 0);
  EXPECT_FALSE(t->IsGuest);
  EXPECT_EQ(t->ExpiresAt, Time{});
  EXPECT_EQ(t->PublicURL, "");

  // null on a plain field leaves what was there; on an optional it makes it absent.
  TrafficLimitIndicator ind{.State = "kept", .UsedBytes = 5};
  // Starts from a filled struct, because on a fresh one "kept" and "cleared" would look the same.
  // After the call State is still "kept", but the 5 in UsedBytes is gone.
  ASSERT_TRUE(DecodeInto(R"({"state":null,"used_bytes":null})", ind));
  EXPECT_EQ(ind.State, "kept");
  EXPECT_FALSE(ind.UsedBytes.has_value());
}

TEST(Decode, WrongTypesAreErrors) {
  struct Case {
    const char* json;
    // Text that must occur somewhere in the error message, so the rest of the wording is free to
    // change.
    const char* mentions;
  };
  // Numbers are not coerced: 1.5 and "1" both fail for an integer field. 18446744073709551615 is
  // 2^64-1, above the signed 64-bit maximum of 9223372036854775807, and must be reported instead
  // of wrapping to -1. Errors inside a list name the path without an index, as in tunnels.user_id.
  // The last two rows have the wrong kind at the top level, where the message names the kind that
  // was found.
  const Case cases[] = {
      {R"({"exists":"true"})", "TunnelListResponse.exists"},
      {R"({"exists":true,"count":1.5})", "count"},
      {R"({"exists":true,"count":"1"})", "count"},
      {R"({"exists":true,"total":18446744073709551615})", "total"},
      {R"({"exists":true,"status":1})", "status"},
      {R"({"exists":true,"tunnels":{}})", "tunnels"},
      {R"({"exists":true,"tunnels":[{"user_id":"7"}]})", "tunnels.user_id"},
      {R"({"exists":true,"tunnels":[{"created_at":"yesterday"}]})", "yesterday"},
      {R"({"exists":true,"tunnels":[{"limit_indicators":{"traffic":{"used_bytes":true}}}]})",
       "used_bytes"},
      {R"([true])", "array"},
      {R"("x")", "string"},
  };
  for (const auto& c : cases) {
    auto r = Decode<TunnelListResponse>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos)
        << c.json << " -> " << r.error().message();
  }
}

TEST(Decode, ListResponseAndEnvelopePayloads) {
  auto list = Decode<TunnelListResponse>(
      R"({"exists":true,"tunnels":[{"id":"a","status":"paused","user_id":3}],"count":1,"total":1})");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Tunnels.size(), 1u);
  EXPECT_EQ(list->Tunnels[0].Status, "paused");
  EXPECT_EQ(list->Tunnels[0].UserID, 3);

  // Payload keeps the raw JSON text of its key, so a missing key gives "". DecodePayload then
  // succeeds and leaves the target as it was, which is why the target is filled with "before"
  // first.
  auto no_payload = Decode<Envelope>(R"({"type":"subscribed"})");
  ASSERT_TRUE(no_payload);
  EXPECT_EQ(no_payload->Payload, "");
  ErrorPayload untouched{.Message = "before"};
  EXPECT_TRUE(no_payload->DecodePayload(untouched));
  EXPECT_EQ(untouched.Message, "before");

  // An explicit null stays distinguishable from a missing key, as the text "null", yet decoding it
  // has the same effect: success with the target unchanged.
  auto null_payload = Decode<Envelope>(R"({"type":"error","payload":null})");
  ASSERT_TRUE(null_payload);
  EXPECT_EQ(null_payload->Payload, "null");
  EXPECT_TRUE(null_payload->DecodePayload(untouched));
  EXPECT_EQ(untouched.Message, "before");

  auto closed = Decode<Envelope>(
      R"({"type":"tunnel_closed","payload":{"tunnel_id":"t","reason":"deleted"}})");
  ASSERT_TRUE(closed);
  LifecycleEventPayload ev;
  ASSERT_TRUE(closed->DecodePayload(ev));
  EXPECT_EQ(ev.Reason, "deleted");
  // The stored payload text goes back in as a nested object. Writing it as a JSON string would add
  // quotes and escapes and fail this comparison.
  EXPECT_EQ(*Encode(*closed),
            R"({"type":"tunnel_closed","payload":{"tunnel_id":"t","reason":"deleted"}})");

  // The envelope decodes even though message is a number, because the payload is only checked
  // against a struct once DecodePayload is given one.
  auto wrong = Decode<Envelope>(R"({"type":"error","payload":{"message":5}})");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->DecodePayload(untouched));
}

TEST(Decode, TruncatedTextReportsUnexpectedEnd) {
  // Each text could still become valid JSON if more input followed, and that is what end_of_stream
  // reports, for blank input too. "hello" below can never become valid, so it must carry a
  // different error.
  for (const char* text : {"", "   ", "{\"type\":", "{"}) {
    auto r = Decode<Envelope>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().has(support::Errc::end_of_stream)) << text;
  }
  auto garbage = Decode<Envelope>("hello");
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().has(support::Errc::end_of_stream));
}

TEST(Time, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // as written back
    int64_t unix_seconds;
  };
  // The offset is kept for writing back while unix_seconds holds the instant in UTC: 01:00+01:00
  // is midnight UTC, 1709251200, and 00:00-00:30 is 1800 seconds later, 1709253000. A fraction
  // does not round the seconds up, so 23:59:59.5 stays at 1709251199. Only a zero offset is
  // rewritten, from +00:00 to Z.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.5Z", 1709251199},
      {"2024-03-01T01:00:00+01:00", "2024-03-01T01:00:00+01:00", 1709251200},
      {"2024-03-01T00:00:00.000000001-00:30", "2024-03-01T00:00:00.000000001-00:30", 1709253000},
      {"2024-03-01T00:00:00+00:00", "2024-03-01T00:00:00Z", 1709251200},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroUnixSeconds},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.in;
    EXPECT_EQ(*FormatRFC3339(*t), c.out);
  }
  // In order: a day the month lacks, hour 24, second 60, a space in place of T, no zone, a dot
  // without digits, an offset without its colon, and text after the end.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // The first second that needs a five-digit year, which RFC 3339 cannot express. Formatting
  // fails, and through ExpiresAt that failure makes Encode fail for the whole Tunnel.
  Time far{.unix_seconds = 253402300800};  // year 10000
  EXPECT_FALSE(FormatRFC3339(far));
  Tunnel t;
  t.ExpiresAt = far;
  EXPECT_FALSE(Encode(t));
}

}  // namespace
}  // namespace quorvantis::v1
