#include "config/validation.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "config/args.hpp"
#include "support/hostport.hpp"
#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

using support::fail;

support::Status validateProtocolFlag(const Config& config) {
  // Lowered only for the comparison; the message repeats the protocol with its case unchanged.
  const std::string protocol = support::ToLower(config.Protocol);
  if (!isSupportedProtocol(protocol)) {
    return fail("unsupported protocol: " + config.Protocol +
                "\n   Supported: http, https, tcp, udp");
  }
  return {};
}

// The URL reader stops silently at a port it cannot read ("http://h:abc" or
// "http://[::1]x" come back as host h and [::1]); a standard parser refuses
// them. The text after the host must be nothing or a colon and digits.
bool HasReadablePort(std::string_view url) {
  const std::size_t slashes = url.find("//");
  // Text without "//" has no authority part to examine, so it passes here and is left to the other
  // URL checks.
  if (slashes == std::string_view::npos) return true;
  std::string_view authority = url.substr(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information may hold a colon of its own, as in "user:pw@h", which would otherwise be read
  // as the start of a port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  // An IPv6 host is full of colons, so the port is looked for only after the closing bracket:
  // "[::1]:80" leaves ":80", while "[::1]x" leaves "x" and is refused.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return true;
    rest = authority.substr(colon);
  }
  // `rest` starts with the colon, so the search begins at 1. A colon with nothing after it passes;
  // ":80a" does not.
  return rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

support::Status validateServerURLFlag(const std::string& server_url, bool server_flag_provided,
                                      bool allow_insecure_http) {
  if (server_flag_provided && !server_url.starts_with("http://") &&
      !server_url.starts_with("https://")) {
    return fail(
        "missing protocol in --server (use http:// or https://)\n"
        "   Example: --server http://127.0.0.1:8080");
  }
  const auto parsed = boost::urls::parse_uri_reference(server_url);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host_and_port().empty() ||
      !HasReadablePort(server_url)) {
    return fail("invalid server URL\n   Try: --server http://127.0.0.1:8080");
  }
  // EqualFold is needed because a URL from the environment skips the prefix test above and may
  // spell the scheme "HTTP".
  if (support::EqualFold(parsed->scheme(), "http") && !allow_insecure_http &&
      !isLocalServerHost(parsed->encoded_host_and_port())) {
    return fail(
        "insecure HTTP server URL is blocked\n"
        "   Use https:// or pass --allow-insecure-http for non-local HTTP");
  }
  return {};
}

support::Status validateTargetAddress(const std::string& address) {
  if (address.empty() || !LooksLikeHostPort(address)) {
    return fail(
        "invalid target address\n"
        "   Expected format host:port, e.g. 127.0.0.1:8000\n"
        "   Make sure the address is correct and reachable");
  }
  support::Result<support::HostPort> split = support::SplitHostPort(address);
  if (!split) return fail("invalid target address\n   Example: 127.0.0.1:8000");
  // The port alone first, so a port past 65535, with a sign or with blanks is
  // named as such; then the strict reading of the whole address, which also
  // refuses control characters and blanks in the host.
  support::Result<support::Address> port = support::ParseHostPort(":" + split->port);
  // Port 0 can be parsed but cannot be connected to, so it gets the same range message as a port
  // that fails to parse.
  if (!port || port->port == 0) return fail("invalid port\n   Valid range: 1-65535");
  if (!support::ParseHostPort(address)) {
    return fail("invalid target address\n   Example: 127.0.0.1:8000");
  }
  return {};
}

// UDP needs a local target only in expose-local mode; in reverse mode the two UDP addresses take
// its place and TargetAddr is not examined.
support::Status validateTargetAddressIfNeeded(const Config& config) {
  const std::string protocol = support::ToLower(support::TrimSpace(config.Protocol));
  const bool needs_target = protocol == "http" || protocol == "https" || protocol == "tcp" ||
                            (protocol == "udp" && IsUDPExposeLocalMode(config));
  if (!needs_target) return {};
  return validateTargetAddress(config.TargetAddr);
}

support::Status enforceEncryptionRequirements(const Config& config) {
  if (!config.Encrypt) return {};
  // Trimmed first, so padding a short key with blanks does not help it reach the minimum length.
  const std::string psk = support::TrimSpace(config.PSK);
  if (psk.empty()) return fail("empty PSK\n   Provide a non-empty --psk when using --encrypt");
  if (psk.size() < kMinPSKLength) {
    return fail("PSK is too short\n   Use at least 32 characters for --psk");
  }
  return {};
}

support::Status validateLoginPasswordPair(const Config& config) {
  // Passes if a non-blank token came with --token, if no login is set, or if a password was found
  // in any source. A token from the environment alone does not excuse a login without a password.
  if ((config.TokenFlagProvided && !support::TrimSpace(config.Token).empty()) ||
      support::TrimSpace(config.Login).empty() || !support::TrimSpace(config.Password).empty()) {
    return {};
  }
  return fail(
      "when using --login, provide password via --pass, --pass-file, --pass-stdin, or "
      "QUORVANTIS_PASSWORD");
}

// Non-positive timings would make the ping and keepalive loops spin or never
// fire; a keepalive timeout shorter than its interval would close healthy
// sessions between two keepalives.
support::Status validate_timings(const Config& config) {
  const std::pair<Duration, std::string_view> positives[] = {
      {config.PingInterval, "--ping-interval"},
      {config.PingTimeout, "--ping-timeout"},
      {config.SmuxInterval, "--smux-keepalive-interval"},
      {config.SmuxTimeout, "--smux-keepalive-timeout"},
  };
  for (const auto& [value, option] : positives) {
    if (value.count() <= 0) {
      return fail(std::string(option) + " must be positive\n   Use a duration above zero, e.g. " +
                  std::string(option) + " 30s");
    }
  }
  if (config.SmuxTimeout < config.SmuxInterval) {
    return fail(
        "--smux-keepalive-timeout is below --smux-keepalive-interval\n"
        "   Use a keepalive timeout at least as long as the keepalive interval");
  }
  // Reconnecting faster than once a second would hammer a relay that is
  // restarting; a largest wait below the first would make no schedule.
  if (config.BackoffInitial < std::chrono::seconds(1)) {
    return fail(
        "--backoff-initial must be at least 1\n   Use a whole number of seconds, e.g. "
        "--backoff-initial 1");
  }
  if (config.BackoffMax < config.BackoffInitial) {
    return fail(
        "--backoff-max is below --backoff-initial\n"
        "   Use a largest backoff at least as long as the initial backoff");
  }
  return {};
}

}  // namespace

bool isLocalServerHost(std::string_view host) {
  if (host.empty()) return false;
  std::string text(host);
  // Takes the address out of its brackets and drops what follows, so "[::1]:8080" becomes "::1".
  if (text.front() == '[') {
    if (const std::size_t close = text.find(']'); close != std::string::npos) {
      text = text.substr(1, close - 1);
    }
  }
  if (text.find(':') != std::string::npos) {
    // A failed split is not an error: the text stays whole and is compared as it is.
    if (support::Result<support::HostPort> split = support::SplitHostPort(text); split) {
      text = split->host;
    }
  }
  const std::string lower = support::ToLower(text);
  return lower == "::1" || lower == "127.0.0.1" || lower == "localhost";
}

bool IsUDPReverseMode(const Config& config) {
  return !support::TrimSpace(config.UDPListen).empty() &&
         !support::TrimSpace(config.UDPDst).empty();
}

// Anything short of a complete reverse pair counts as expose-local, including a lone --udp-listen;
// ValidateUDPModeFlags is what rejects that half-set case.
bool IsUDPExposeLocalMode(const Config& config) {
  return support::EqualFold(support::TrimSpace(config.Protocol), "udp") &&
         !IsUDPReverseMode(config);
}

support::Status ValidateUDPModeFlags(const Config& config) {
  if (!support::EqualFold(support::TrimSpace(config.Protocol), "udp")) return {};
  const bool has_listen = !support::TrimSpace(config.UDPListen).empty();
  const bool has_dst = !support::TrimSpace(config.UDPDst).empty();
  if (has_listen != has_dst) {
    return fail(
        "UDP reverse mode requires both --udp-listen and --udp-dst; omit both for expose-local "
        "mode (e.g. quorvantis udp 9000)");
  }
  return {};
}

support::Status ValidateUDPExposeLocalOptions(const Config& config) {
  if (!IsUDPExposeLocalMode(config)) return {};
  const std::string transport = support::ToLower(support::TrimSpace(config.DataPlane));
  // An empty transport is accepted along with "ws", so leaving the data plane unset is no error in
  // this mode.
  if (!transport.empty() && transport != "ws") {
    return fail(
        "UDP expose-local mode requires WS data-plane; use --udp-listen and --udp-dst for "
        "advanced reverse mode with quic/dtls");
  }
  if (config.Encrypt) {
    return fail(
        "UDP expose-local mode does not support --encrypt yet; use advanced reverse mode or "
        "disable encryption");
  }
  return {};
}

support::Status Validate(const Config& config, const WarningSink& warn) {
  using Rule = support::Status (*)(const Config&);
  // Order decides which message the user sees when several rules are broken. ValidateUDPModeFlags
  // precedes ValidateUDPExposeLocalOptions so that a half-set pair is named as such before its
  // options are judged as expose-local ones.
  const Rule rules[] = {
      validateProtocolFlag,
      [](const Config& c) {
        return validateServerURLFlag(c.ServerURL, c.ServerFlagProvided, c.AllowInsecureHTTP);
      },
      validateTargetAddressIfNeeded,
      enforceEncryptionRequirements,
      validateLoginPasswordPair,
      ValidateUDPModeFlags,
      ValidateUDPExposeLocalOptions,
      validate_timings,
  };
  for (Rule rule : rules) {
    if (auto status = rule(config); !status) return status;
  }
  // Reached only with a valid Config, so a run that is refused prints its error without these
  // warnings.
  warnOnSensitiveFlagUsage(config, warn);
  return {};
}

}  // namespace quorvantis::config
