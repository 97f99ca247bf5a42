#pragma once

#include <string_view>

#include "config/config.hpp"
#include "config/secrets.hpp"
#include "support/error.hpp"

namespace quorvantis::config {

inline constexpr std::size_t kMinPSKLength = 32;

// Checks the record before any network activity; the first failed rule's
// message is returned. When all pass, prints the command-line secret warnings.
support::Status Validate(const Config& config, const WarningSink& warn = ProcessStderr());

// Both udp-listen and udp-dst given (whatever the protocol).
bool IsUDPReverseMode(const Config& config);
// Protocol udp and not reverse mode.
bool IsUDPExposeLocalMode(const Config& config);

support::Status ValidateUDPModeFlags(const Config& config);
support::Status ValidateUDPExposeLocalOptions(const Config& config);

// "localhost", "127.0.0.1" or "::1", in any case, with or without brackets and port.
bool isLocalServerHost(std::string_view host);

}  // namespace quorvantis::config
