#pragma once

// The JSON records of the relay's API and control WebSocket, version 1.
//
// Rules shared by every record: keys are written in the order of the fields
// below; on decoding, unknown keys are ignored, missing keys and JSON null
// leave a field as it was (null makes an optional field absent), and a value
// of the wrong JSON type is an error.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/v1/time.hpp"
#include "support/error.hpp"

namespace quorvantis::v1 {

struct ErrorPayload {
  std::string Message{};
};

// Payload of "tunnel_updated" and "tunnel_closed".
struct LifecycleEventPayload {
  std::string TunnelID{};
  std::string Status{};     // omitted when empty
  std::string PublicURL{};  // omitted when empty
  std::string Reason{};     // omitted when empty
};

struct TunnelCreateRequest {
  std::string Protocol{};
  std::string TargetAddr{};
  std::string UserID{};  // always written, also when empty
  std::optional<bool> RedirectHTTP{};
  std::optional<bool> TLSInsecureSkipVerify{};
  std::string TLSServerName{};  // omitted when empty
  std::optional<bool> DisableSPAShim{};
  std::optional<bool> IsPublic{};
};

// Relay-defined state of a limit; the client attaches no meaning to it.
using LimitIndicatorState = std::string;

struct LifetimeLimitIndicator {
  LimitIndicatorState State{};
  std::optional<int64_t> UsedSeconds{};
  std::optional<int64_t> RemainingSeconds{};
  std::optional<int64_t> TotalSeconds{};
  std::optional<Time> ResetAt{};
};

struct TrafficLimitIndicator {
  LimitIndicatorState State{};
  std::optional<int64_t> UsedBytes{};
  std::optional<int64_t> RemainingBytes{};
  std::optional<int64_t> TotalBytes{};
};

struct MonthlyEgressLimitIndicator {
  LimitIndicatorState State{};
  std::optional<int64_t> UsedBytes{};
  std::optional<int64_t> RemainingBytes{};
  std::optional<int64_t> TotalBytes{};
  std::optional<Time> ResetAt{};
};

struct HTTPRPMLimitIndicator {
  LimitIndicatorState State{};
  std::optional<int64_t> UsedRequests{};
  std::optional<int64_t> RemainingRequests{};
  std::optional<int64_t> TotalRequests{};
  std::optional<Time> ResetAt{};
};

struct LimitIndicators {
  Time AsOf{};
  LifetimeLimitIndicator Lifetime{};
  TrafficLimitIndicator Traffic{};
  MonthlyEgressLimitIndicator MonthlyEgress{};
  HTTPRPMLimitIndicator HTTPRPM{};
};

struct Tunnel {
  std::string ID{};
  int64_t UserID{0};         // omitted when 0; 0 on an answer means no owner
  std::string OwnerLogin{};  // omitted when empty
  std::string Protocol{};
  std::string TargetAddr{};
  std::string PublicURL{};
  std::string Status{};
  Time CreatedAt{};
  Time LastActive{};
  int64_t Connections{0};
  bool RedirectHTTP{false};
  std::string Transport{};            // omitted when empty
  bool TLSInsecureSkipVerify{false};  // omitted when false
  std::string TLSServerName{};        // omitted when empty
  bool DisableSPAShim{false};         // omitted when false
  bool Reachable{false};
  Time ReachCheckAt{};
  int64_t BytesUsed{0};
  Time ExpiresAt{};
  int64_t TrafficLimitBytes{0};
  bool IsGuest{false};  // omitted when false
  bool IsPublic{false};
  std::optional<v1::LimitIndicators> LimitIndicators{};  // omitted when absent
};

// Answer to GET /api/tunnels?id=...
struct TunnelListResponse {
  bool Exists{false};
  std::string Status{};  // omitted when empty
  std::vector<Tunnel> Tunnels{};
  int64_t Count{0};
  int64_t Total{0};
};

// One control WebSocket message. The payload stays undecoded JSON text until
// the type is known; "null" is a payload like any other.
struct Envelope {
  std::string Type{};
  std::string Payload{};  // raw JSON text; omitted when empty

  // Decodes the payload into `target`; an empty payload leaves it untouched.
  template <class Record>
  support::Status DecodePayload(Record& target) const;
};

// Encoding: a JSON object with the record's keys in order. Encode gives the
// compact text, or an error for a time that cannot be written (a year
// outside 0..9999); ToJSON writes such a time as null.
#define QV_V1_DECLARE_ENCODE(Type)          \
  boost::json::value ToJSON(const Type& r); \
  support::Result<std::string> Encode(const Type& r);
QV_V1_DECLARE_ENCODE(ErrorPayload)
QV_V1_DECLARE_ENCODE(LifecycleEventPayload)
QV_V1_DECLARE_ENCODE(TunnelCreateRequest)
QV_V1_DECLARE_ENCODE(LifetimeLimitIndicator)
QV_V1_DECLARE_ENCODE(TrafficLimitIndicator)
QV_V1_DECLARE_ENCODE(MonthlyEgressLimitIndicator)
QV_V1_DECLARE_ENCODE(HTTPRPMLimitIndicator)
QV_V1_DECLARE_ENCODE(LimitIndicators)
QV_V1_DECLARE_ENCODE(Tunnel)
QV_V1_DECLARE_ENCODE(TunnelListResponse)
QV_V1_DECLARE_ENCODE(Envelope)
#undef QV_V1_DECLARE_ENCODE

// Decoding into an existing record: only the keys present change it.
support::Status FromJSON(const boost::json::value& v, ErrorPayload& r);
support::Status FromJSON(const boost::json::value& v, LifecycleEventPayload& r);
support::Status FromJSON(const boost::json::value& v, TunnelCreateRequest& r);
support::Status FromJSON(const boost::json::value& v, LifetimeLimitIndicator& r);
support::Status FromJSON(const boost::json::value& v, TrafficLimitIndicator& r);
support::Status FromJSON(const boost::json::value& v, MonthlyEgressLimitIndicator& r);
support::Status FromJSON(const boost::json::value& v, HTTPRPMLimitIndicator& r);
support::Status FromJSON(const boost::json::value& v, LimitIndicators& r);
support::Status FromJSON(const boost::json::value& v, Tunnel& r);
support::Status FromJSON(const boost::json::value& v, TunnelListResponse& r);
support::Status FromJSON(const boost::json::value& v, Envelope& r);

// Parses one JSON text. A text that ends before the value is complete
// (empty included) fails with support::Errc::end_of_stream and reads
// "unexpected EOF" ("EOF" for an empty text).
support::Result<boost::json::value> ParseJSON(std::string_view text);

// Parses `text` and decodes it into `target`.
template <class Record>
support::Status DecodeInto(std::string_view text, Record& target) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return FromJSON(*parsed, target);
}

template <class Record>
support::Result<Record> Decode(std::string_view text) {
  Record r;
  if (auto s = DecodeInto(text, r); !s) return std::unexpected(std::move(s.error()));
  return r;
}

template <class Record>
support::Status Envelope::DecodePayload(Record& target) const {
  if (Payload.empty()) return {};
  return DecodeInto(Payload, target);
}

}  // namespace quorvantis::v1
