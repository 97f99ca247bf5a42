#pragma once

// Switching the metrics endpoint on: QUORVANTIS_METRICS names its address
// (a port alone means loopback), read as QUORVANTIS_INSPECT is.

#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/listen_address.hpp"

namespace quorvantis::metrics {

// None when the endpoint is off (unset, empty or "off").
support::Result<std::optional<support::ListenAddress>> ParseSettings(
    std::optional<std::string_view> value);

// ParseSettings over the process environment.
support::Result<std::optional<support::ListenAddress>> SettingsFromEnvironment();

}  // namespace quorvantis::metrics
