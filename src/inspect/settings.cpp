/*
 * Turns the texts of two environment variables into the inspector's Settings, or into none when it
 * is off. The environment is read first and handed on as optional views, so the parsing depends on
 * its arguments alone. The size is looked at only once the address has been accepted.
 */
#include "inspect/settings.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "support/env.hpp"
#include "support/hostport.hpp"
#include "support/listen_address.hpp"
#include "support/strings.hpp"

namespace quorvantis::inspect {

namespace {

// from_chars takes no sign or leading space and reports overflow, and the end check refuses
// leftovers: "12" gives 12, while "12k" and "+5" give none.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// A host that is not a numeric address, such as a name, counts as not loopback.
bool Settings::loopback() const {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

std::string Settings::address() const { return support::JoinHostPort(host, std::to_string(port)); }

support::Result<std::optional<Settings>> ParseSettings(std::optional<std::string_view> inspect,
                                                       std::optional<std::string_view> max_bytes) {
  if (!inspect) return std::optional<Settings>{};
  const std::string value = support::TrimSpace(*inspect);
  if (value.empty() || support::EqualFold(value, "off")) return std::optional<Settings>{};
  auto address = support::ParseListenAddress("QUORVANTIS_INSPECT", value, 4040);
  if (!address) return support::fail(std::move(address.error()));
  Settings settings;
  settings.host = address->host;
  settings.port = address->port;
  // A blank size counts as unset and leaves the default in place.
  if (max_bytes && !support::TrimSpace(*max_bytes).empty()) {
    const std::string text = support::TrimSpace(*max_bytes);
    auto size = decimal(text);
    if (!size || *size == 0) {
      return support::fail("QUORVANTIS_INSPECT_MAX_BYTES=" + support::Quote(text) +
                           ": not a positive number of bytes");
    }
    settings.max_bytes = static_cast<std::size_t>(*size);
  }
  return std::optional<Settings>{std::move(settings)};
}

support::Result<std::optional<Settings>> SettingsFromEnvironment() {
  auto inspect = support::GetEnv("QUORVANTIS_INSPECT");
  auto max_bytes = support::GetEnv("QUORVANTIS_INSPECT_MAX_BYTES");
  std::optional<std::string_view> inspect_view;
  std::optional<std::string_view> max_view;
  // The views borrow from the two locals above, which outlive the call.
  if (inspect) inspect_view = *inspect;
  if (max_bytes) max_view = *max_bytes;
  return ParseSettings(inspect_view, max_view);
}

}  // namespace quorvantis::inspect
