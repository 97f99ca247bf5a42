#pragma once

// The Prometheus text format (version 0.0.4) of the registry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/registry.hpp"

namespace quorvantis::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the system says of the process; a field it could not read is left out.
struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<double> start_time_seconds;  // since the Unix epoch
};

std::string Render(const Registry& registry, std::string_view version, const ProcessStats& process,
                   Clock::time_point now);

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);

}  // namespace quorvantis::metrics
