/*
 * Splits, checks and joins host and port texts. Both readers share Split, which answers with a
 * reason text on failure and an empty one on success, and both turn a reason into an Error through
 * AddrError. SplitHostPort hands back the port text as found, while ParseHostPort refuses control
 * characters and blanks before splitting and then converts the port to a number. JoinHostPort goes
 * the other way and puts back the brackets that Split removes.
 */
#include "support/hostport.hpp"

#include "support/strings.hpp"

namespace quorvantis::support {

namespace {
// An empty address drops the "address ...: " prefix, so the message is the bare reason.
std::unexpected<Error> AddrError(std::string_view addr, std::string_view why) {
  std::string text;
  if (!addr.empty()) {
    text = "address ";
    text.append(addr);
    text += ": ";
  }
  text.append(why);
  return fail(std::move(text));
}
}  // namespace

namespace {

// Splits at the last colon; returns the reason when the text cannot be split.
std::string_view Split(std::string_view hostport, HostPort& out) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return kMissingPort;

  std::string_view host;
  std::size_t open_search_from = 0;   // no '[' may follow this position
  std::size_t close_search_from = 0;  // no ']' may follow this position
  // front() is defined here because a colon was found, so the text is not empty.
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hostport.size()) return kMissingPort;
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is the 3
    // characters from 1, "::1". "[::1]:80:90" has a colon right after the bracket but a later last
    // one, hence too many colons; "[::1]x:80" has no port where one is due.
    if (end + 1 != last_colon) {
      if (hostport[end + 1] == ':') return kTooManyColons;
      return kMissingPort;
    }
    host = hostport.substr(1, end - 1);
    open_search_from = 1;
    close_search_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    // Without brackets a v6 host is ambiguous: "::1:80" leaves "::1" before the last colon and is
    // refused.
    if (host.find(':') != std::string_view::npos) return kTooManyColons;
  }
  // Both searches run to the end of the text, so a bracket inside the port is refused as well.
  if (hostport.find('[', open_search_from) != std::string_view::npos) {
    return "unexpected '[' in address";
  }
  if (hostport.find(']', close_search_from) != std::string_view::npos) {
    return "unexpected ']' in address";
  }
  out.host = std::string(host);
  out.port = std::string(hostport.substr(last_colon + 1));
  return {};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  HostPort out;
  if (std::string_view why = Split(hostport, out); !why.empty()) return AddrError(hostport, why);
  return out;
}

Result<Address> ParseHostPort(std::string_view text) {
  const auto refuse = [&](std::string_view why) -> std::unexpected<Error> {
    return AddrError(EscapeControl(text), why);
  };
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return refuse("control character in address");
    if (b == ' ') return refuse("blank in address");
  }
  HostPort split;
  if (std::string_view why = Split(text, split); !why.empty()) return refuse(why);
  const std::string& digits = split.port;
  // Split accepts "host:" with an empty port, and the loop below would read that as 0.
  if (digits.empty()) return refuse("missing port in address");
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse("port is not a decimal number");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 655359 or less, so a long run of digits cannot
    // overflow it. Leading zeros pass: "0080" gives 80.
    if (value > 65535) return refuse("port out of range 0-65535");
  }
  return Address{std::move(split.host), static_cast<std::uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Expects a host without brackets: "::1" and "443" give "[::1]:443".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out.append(host);
    out += ']';
  } else {
    out.append(host);
  }
  out += ':';
  out.append(port);
  return out;
}

}  // namespace quorvantis::support
