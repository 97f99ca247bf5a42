#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::support {

// Form-encoded URL queries ("application/x-www-form-urlencoded"), as the
// relay's API and WebSocket endpoints expect them.

// Keys in ascending byte order, each with its values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

// "+" is a blank, %XX a byte; nothing when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view text);

// Pairs that do not decode, or that hold a semicolon, are left out.
QueryValues ParseQuery(std::string_view query);

// key=value pairs joined by "&", keys sorted.
std::string EncodeQuery(const QueryValues& values);

}  // namespace quorvantis::support
