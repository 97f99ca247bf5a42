#pragma once

// The inspector's records as JSON (the API's shapes), and what is made of
// them: HAR 1.2, curl command lines, diffs of a replay, search filters.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/store.hpp"

namespace quorvantis::inspect {

struct TunnelInfo {
  std::string name;
  std::string public_url;
  std::string proto;
  std::string addr;  // the local target, "host:port"
  // What the page calls it: the tunnels file's name under start, else empty.
  std::string label{};
};

// Headers whose values are masked unless revealing is asked for.
bool IsSecretHeader(std::string_view name);
// The value's length and first 4 characters kept, the rest as '*'.
std::string MaskValue(std::string_view value);
// A raw head with the values of secret headers masked in place (so the
// length and every offset stay the same).
std::string MaskHead(std::string_view raw_head);

struct RecordOptions {
  bool reveal{false};
  bool raw{true};    // "raw" members (base64 of head and body)
  bool body{false};  // "body" members: the decoded body for display
  std::size_t decode_limit{4 * 1024 * 1024};
};

// {"id","uri","tunnel_name","remote_addr","start","duration","request",
//  "response"} and the extras the page uses.
boost::json::object RecordJSON(const Exchange& exchange, RecordOptions options);

// The decoded body of a message for display and search ("" when none).
std::string DisplayBody(const Message& message, std::size_t limit, std::string* error = nullptr,
                        bool* truncated = nullptr);

std::string Rfc3339(std::chrono::system_clock::time_point time);

// HAR 1.2 of the given exchanges (rows that are not HTTP are left out),
// each with the public URL of its own tunnel.
using TunnelOf = std::function<const TunnelInfo&(const Exchange&)>;
boost::json::object HarLog(const std::vector<ExchangePtr>& exchanges, const TunnelOf& tunnel_of,
                           std::string_view version, bool reveal);
boost::json::object HarLog(const std::vector<ExchangePtr>& exchanges, const TunnelInfo& tunnel,
                           std::string_view version, bool reveal);

// A curl command line that sends the request to the tunnel's local target.
std::string CurlCommand(const Exchange& exchange, const TunnelInfo& tunnel, bool reveal);

struct Filter {
  std::string q{};       // text in the path, headers or decoded bodies
  std::string method{};  // exact, any case
  std::string status{};  // "404" or a class "4xx"
  std::string path{};    // text in the target
  std::string tunnel_name{};
};
bool Matches(const Exchange& exchange, const Filter& filter);

// The differences between an exchange's answer and its replay's: status,
// headers and body (JSON bodies compared as JSON).
boost::json::object Diff(const Exchange& original, const Exchange& replay);

}  // namespace quorvantis::inspect
