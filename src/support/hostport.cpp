#include "support/hostport.hpp"

namespace quorvantis::support {

namespace {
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

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return AddrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t open_search_from = 0;   // no '[' may follow this position
  std::size_t close_search_from = 0;  // no ']' may follow this position
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != last_colon) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    open_search_from = 1;
    close_search_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', open_search_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', close_search_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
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
