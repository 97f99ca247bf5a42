#pragma once

// The listening address of a local server named by an environment variable:
// a port alone (loopback), or a numeric host and a port.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvantis::support {

struct ListenAddress {
  std::string host{"127.0.0.1"};
  std::uint16_t port{0};

  // Whether the host is a loopback address (127.0.0.0/8 or ::1).
  bool loopback() const;
  // "127.0.0.1:4040", "[::1]:4040".
  std::string address() const;
  bool operator==(const ListenAddress&) const = default;
};

// Reads `value` (already trimmed, not empty, not "off"). Errors name the
// variable and show an example with `example_port`.
Result<ListenAddress> ParseListenAddress(std::string_view variable, std::string_view value,
                                         std::uint16_t example_port);

}  // namespace quorvantis::support
