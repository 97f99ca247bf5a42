#include "config/options.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "config/args.hpp"
#include "config/parse.hpp"
#include "support/duration.hpp"

namespace quorvantis::config {

namespace {

constexpr std::array<std::string_view, 3> kDataPlaneWords = {"ws", "quic", "dtls"};

// The duration options: each one's text and the field it is read into, in
// the order they are read.
struct DurationOption {
  std::string_view name;  // as the error names it
  std::string RawOptionValues::*text;
  Duration Config::*field;
};
constexpr DurationOption kDurationOptions[] = {
    {"--ping-interval", &RawOptionValues::ping_interval, &Config::PingInterval},
    {"--ping-timeout", &RawOptionValues::ping_timeout, &Config::PingTimeout},
    {"--smux-keepalive-interval", &RawOptionValues::smux_interval, &Config::SmuxInterval},
    {"--smux-keepalive-timeout", &RawOptionValues::smux_timeout, &Config::SmuxTimeout},
    {"--watch-interval", &RawOptionValues::watch_interval, &Config::WatchInterval},
};

// A duration as option text that reads back to it, in the largest of s, ms,
// us and ns that holds it whole: "60s", where the usual form is "1m0s".
std::string duration_text(Duration d) {
  using std::chrono::duration_cast;
  if (d % std::chrono::seconds(1) == Duration::zero()) {
    return std::to_string(duration_cast<std::chrono::seconds>(d).count()) + "s";
  }
  if (d % std::chrono::milliseconds(1) == Duration::zero()) {
    return std::to_string(duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  }
  if (d % std::chrono::microseconds(1) == Duration::zero()) {
    return std::to_string(duration_cast<std::chrono::microseconds>(d).count()) + "us";
  }
  return std::to_string(d.count()) + "ns";
}

// Whole seconds as a duration; beyond its range they saturate instead of wrapping.
Duration from_seconds(int64_t n) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  if (n > kMaxSeconds) return Duration::max();
  if (n < -kMaxSeconds) return Duration::min();
  return std::chrono::seconds(n);
}

}  // namespace

RawOptionValues::RawOptionValues(const Config& record)
    : backoff_initial(
          std::chrono::duration_cast<std::chrono::seconds>(record.BackoffInitial).count()),
      backoff_max(std::chrono::duration_cast<std::chrono::seconds>(record.BackoffMax).count()) {
  for (const DurationOption& option : kDurationOptions) {
    this->*option.text = duration_text(record.*option.field);
  }
}

support::Status RawOptionValues::store(Config& record) const {
  for (const DurationOption& option : kDurationOptions) {
    support::Result<Duration> read = support::ParseDuration(this->*option.text);
    if (!read) {
      return support::fail(
          support::wrap("invalid " + std::string(option.name), std::move(read.error())));
    }
    record.*option.field = *read;
  }
  record.BackoffInitial = from_seconds(backoff_initial);
  record.BackoffMax = from_seconds(backoff_max);
  return {};
}

void RegisterOptions(FlagSet& flags, Config& config, RawOptionValues& raw) {
  flags.String("login", &config.Login, "Login for server authentication");
  flags.String("pass", &config.Password, "Password for server authentication");
  flags.String("token", &config.Token, "Bearer JWT to authorize API calls");
  flags.String("pass-file", &config.PasswordFile, "Read password from file");
  flags.String("token-file", &config.TokenFile, "Read bearer token from file");
  flags.Bool("pass-stdin", &config.PasswordFromStdin, "Read password from stdin");
  flags.Bool("token-stdin", &config.TokenFromStdin, "Read bearer token from stdin");
  flags.String("server", &config.ServerURL, "Server URL");
  flags.Bool("allow-insecure-http", &config.AllowInsecureHTTP,
             "Allow non-local HTTP server URL (unsafe)");
  flags.String("local", &config.TargetAddr, "Target address to tunnel");
  flags.String("protocol", &config.Protocol, "Protocol (http, https, tcp)");
  flags.String("dp", &config.DataPlane, "Data-plane transport (ws|quic|dtls)");
  flags.String("user", &config.UserID, "User ID");
  flags.Int("backoff-initial", &raw.backoff_initial, "Initial reconnect backoff seconds");
  flags.Int("backoff-max", &raw.backoff_max, "Max reconnect backoff seconds");
  flags.String("udp-listen", &config.UDPListen,
               "Advanced reverse UDP mode: local UDP listen address (e.g. :5353); requires "
               "-udp-dst");
  flags.String("udp-dst", &config.UDPDst,
               "Advanced reverse UDP mode: server-side UDP destination (e.g. 127.0.0.1:53); "
               "requires -udp-listen");
  flags.String("ping-interval", &raw.ping_interval, "WebSocket ping interval");
  flags.String("ping-timeout", &raw.ping_timeout, "WebSocket ping write deadline");
  flags.String("smux-keepalive-interval", &raw.smux_interval, "smux keepalive interval");
  flags.String("smux-keepalive-timeout", &raw.smux_timeout, "smux keepalive timeout");
  flags.String("watch-interval", &raw.watch_interval,
               "HTTP poll interval after WS subscription (fallback monitoring)");
  flags.Bool("watch", &config.WatchWS, "Watch tunnel updates over WebSocket (runs until closed)");
  flags.Bool("encrypt", &config.Encrypt, "Enable client-side stream encryption (PSK)");
  flags.String("psk", &config.PSK, "Pre-shared key for encryption");
  flags.String("psk-file", &config.PSKFile, "Read PSK from file");
  flags.Bool("psk-stdin", &config.PSKFromStdin, "Read PSK from stdin");
  flags.String("dp-auth-token", &config.DPAuthToken, "Precomputed data-plane auth token (hex)");
  flags.String("dp-auth-secret", &config.DPAuthSecret,
               "Secret for computing data-plane auth token (HMAC-SHA256 over tunnel_id)");
  flags.String("dp-auth-token-file", &config.DPAuthTokenFile,
               "Read data-plane auth token from file");
  flags.String("dp-auth-secret-file", &config.DPAuthSecretFile,
               "Read data-plane auth secret from file");
  flags.Bool("dp-auth-token-stdin", &config.DPAuthTokenFromStdin,
             "Read data-plane auth token from stdin");
  flags.Bool("dp-auth-secret-stdin", &config.DPAuthSecretFromStdin,
             "Read data-plane auth secret from stdin");
  flags.Int("quic-port", &config.QUICPort, "Server QUIC port for UDP data-plane");
  flags.Int("dtls-port", &config.DTLSPort, "Server DTLS port for UDP data-plane");
}

std::vector<OptionDoc> OptionDocs() {
  Config config;
  config.ServerURL = DefaultServerURL();
  RawOptionValues raw(config);
  FlagSet flags;
  RegisterOptions(flags, config, raw);

  std::vector<OptionDoc> docs;
  for (const FlagSet::Entry& entry : flags.Entries()) {
    OptionDoc doc{std::string(entry.name),
                  entry.kind,
                  std::string(entry.help),
                  std::string(entry.default_text),
                  {}};
    if (entry.name == "protocol") {
      const auto words = ProtocolWords();
      doc.values.assign(words.begin(), words.end());
    } else if (entry.name == "dp") {
      doc.values.assign(kDataPlaneWords.begin(), kDataPlaneWords.end());
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace quorvantis::config
