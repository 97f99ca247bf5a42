/*
 * Turns the text of QUORVANTIS_METRICS into a listen address, where an empty optional means off
 * and an error means that the text did not parse as an address.
 */
#include "metrics/settings.hpp"

#include "support/env.hpp"
#include "support/strings.hpp"

namespace quorvantis::metrics {

support::Result<std::optional<support::ListenAddress>> ParseSettings(
    std::optional<std::string_view> value) {
  using Off = std::optional<support::ListenAddress>;
  if (!value) return Off{};
  const std::string text = support::TrimSpace(*value);
  if (text.empty() || support::EqualFold(text, "off")) return Off{};
  auto address = support::ParseListenAddress("QUORVANTIS_METRICS", text, 9464);
  if (!address) return support::fail(std::move(address.error()));
  return Off{std::move(*address)};
}

support::Result<std::optional<support::ListenAddress>> SettingsFromEnvironment() {
  auto value = support::GetEnv("QUORVANTIS_METRICS");
  if (!value) return ParseSettings(std::nullopt);
  // value stays in scope for the whole call, as the view refers to it.
  return ParseSettings(std::string_view(*value));
}

}  // namespace quorvantis::metrics
