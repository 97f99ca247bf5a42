/*
 * Turns an environment variable's value into a numeric listening address, or into an error that
 * names the variable and shows valid forms. Digits alone mean a port on the default loopback host;
 * anything else goes through ParseHostPort and must then hold a numeric IP address, so no host
 * name is looked up.
 */
#include "support/listen_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "support/hostport.hpp"
#include "support/strings.hpp"

namespace quorvantis::support {

namespace {

Error bad_address(std::string_view variable, std::string_view value, std::string_view reason,
                  std::uint16_t example_port) {
  const std::string port = std::to_string(example_port);
  return Error(std::string(variable) + "=" + Quote(value) + ": " + std::string(reason) +
               " (use a port such as " + port + ", an address such as 127.0.0.1:" + port +
               ", or off)");
}

}  // namespace

bool ListenAddress::loopback() const {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

std::string ListenAddress::address() const { return JoinHostPort(host, std::to_string(port)); }

Result<ListenAddress> ParseListenAddress(std::string_view variable, std::string_view value,
                                         std::uint16_t example_port) {
  ListenAddress out;
  // Wider than a port, so that 70000 is still read as a number and reported as out of range.
  std::uint64_t port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (!value.empty() && ec == std::errc{} && end == value.data() + value.size()) {
    if (port > 65535) return fail(bad_address(variable, value, "port out of range", example_port));
    out.port = static_cast<std::uint16_t>(port);
    return out;
  }
  auto address = ParseHostPort(value);
  if (!address) return fail(bad_address(variable, value, address.error().message(), example_port));
  boost::system::error_code bad;
  auto ip = boost::asio::ip::make_address(address->host, bad);
  if (bad) {
    return fail(
        bad_address(variable, value, "the host must be a numeric IP address", example_port));
  }
  // Stores the address in its normal spelling, so "[0:0:0:0:0:0:0:1]:80" gives the host "::1".
  out.host = ip.to_string();
  out.port = address->port;
  return out;
}

}  // namespace quorvantis::support
