#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvantis::config {

using Duration = std::chrono::nanoseconds;

struct Config;

// The timing and port values that the data plane and the watcher need: a
// view of one record, passed by value. It has no defaults of its own: a
// default-made one is the view of the default record (tests then change
// single fields).
struct RuntimeSettings {
  RuntimeSettings();
  explicit RuntimeSettings(const Config& record);

  Duration PingInterval;
  Duration PingTimeout;
  Duration SmuxKeepAliveInterval;
  Duration SmuxKeepAliveTimeout;
  Duration WatchInterval;
  int64_t QUICPort;
  int64_t DTLSPort;
  // Reconnection back-off of the data plane: first wait, doubling up to the largest.
  Duration BackoffInitial;
  Duration BackoffMax;

  // The port as decimal text; the default record's port when not positive.
  std::string QUICPortString() const;
  std::string DTLSPortString() const;

  bool operator==(const RuntimeSettings&) const = default;
};

// The key is copied even when Enabled is false, so a non-empty PSK does not by itself mean that
// encryption is on.
struct EncryptionSettings {
  bool Enabled{false};
  std::string PSK;
};

// Every setting of one tunnel run; built once by Parse, then only read.
// The initialisers below are the product's defaults, written nowhere else:
// the option table (options.cpp) shows them in the usage listing, and
// RuntimeSettings views them.
struct Config {
  // Account name for the password login (-login; auth, workflow).
  std::string Login;
  // Password for Login (-pass, its file, stdin or QUORVANTIS_PASSWORD; auth).
  std::string Password;
  // Bearer token of the relay's API (-token, its file, stdin,
  // QUORVANTIS_TOKEN, then the saved agent token; auth).
  std::string Token;
  // Base URL of the relay's API (-server, else QUORVANTIS_SERVER_URL, else
  // DefaultServerURL(); auth, control, data-plane URLs).
  std::string ServerURL;
  // host:port of the local service (-local or a positional argument; sent at
  // creation, the expose-local UDP backend, start --check's probe).
  std::string TargetAddr{"localhost:3000"};
  // http, https, tcp or udp, trimmed and lower-cased by Parse (-protocol or
  // a positional argument; the workflow chooses its serve run by it).
  std::string Protocol{"http"};
  // UDP transport: ws, quic or dtls (-dp; validation, the UDP run only).
  std::string DataPlane{"ws"};
  // User identifier sent at tunnel creation (-user; workflow, control).
  std::string UserID{"default"};
  // First reconnect wait of the data plane, whole seconds on the command line
  // (-backoff-initial; the Manager, through RuntimeSettings).
  Duration BackoffInitial{std::chrono::seconds(1)};
  // Longest reconnect wait, the doubling's ceiling (-backoff-max; the Manager).
  Duration BackoffMax{std::chrono::seconds(30)};
  // Local UDP listen address of the reverse mode (-udp-listen; the UDP run).
  std::string UDPListen;
  // UDP destination on the relay's side in the reverse mode (-udp-dst).
  std::string UDPDst;
  // WebSocket ping period (-ping-interval; data plane, control watch).
  Duration PingInterval{std::chrono::seconds(30)};
  // Write deadline of each ping, and how late its pong may be (-ping-timeout;
  // data plane, control watch).
  Duration PingTimeout{std::chrono::seconds(10)};
  // Keepalive period of the stream multiplexer (-smux-keepalive-interval;
  // DataPlaneMuxConfig).
  Duration SmuxInterval{std::chrono::seconds(25)};
  // Silence after which the multiplexer gives its session up
  // (-smux-keepalive-timeout; DataPlaneMuxConfig).
  Duration SmuxTimeout{std::chrono::seconds(60)};
  // Period of the HTTP status poll, never below 1 s (-watch-interval; the
  // lifecycle poller).
  Duration WatchInterval{std::chrono::seconds(10)};
  // Follow the tunnel over the control WebSocket after the serve run
  // (-watch; workflow).
  bool WatchWS{false};
  // Encrypt reverse-mode streams with PSK; also lets PSK key the data-plane
  // auth token (-encrypt; EncryptionSettings, validation).
  bool Encrypt{false};
  // Pre-shared key (-psk, its file, stdin or QUORVANTIS_PSK; encryption, auth token).
  std::string PSK;
  // Ready-made data-plane auth token, hex (-dp-auth-token, its file, stdin or
  // QUORVANTIS_DP_AUTH_TOKEN; workflow).
  std::string DPAuthToken;
  // Secret the data-plane auth token is computed from (-dp-auth-secret, its
  // file, stdin or QUORVANTIS_DP_AUTH_SECRET; workflow).
  std::string DPAuthSecret;
  // Paths of files holding a secret (read by Parse's secret step).
  std::string TokenFile;         // -token-file
  std::string PasswordFile;      // -pass-file
  std::string PSKFile;           // -psk-file
  std::string DPAuthTokenFile;   // -dp-auth-token-file
  std::string DPAuthSecretFile;  // -dp-auth-secret-file
  // Read that secret from standard input, at most one of them (Parse's
  // secret step).
  bool TokenFromStdin{false};         // -token-stdin
  bool PasswordFromStdin{false};      // -pass-stdin
  bool PSKFromStdin{false};           // -psk-stdin
  bool DPAuthTokenFromStdin{false};   // -dp-auth-token-stdin
  bool DPAuthSecretFromStdin{false};  // -dp-auth-secret-stdin
  // Permit a plain-HTTP server URL on a non-local host (-allow-insecure-http;
  // validation).
  bool AllowInsecureHTTP{false};
  // The relay's UDP ports of the reverse-mode transports, the environment
  // beating the option (through RuntimeSettings).
  int64_t QUICPort{8443};  // -quic-port, QUORVANTIS_QUIC_PORT
  int64_t DTLSPort{443};   // -dtls-port, QUORVANTIS_DTLS_PORT
  // Which options were written on the command line, set by Parse; a written
  // secret earns a warning in validation (it shows in process listings).
  bool ServerFlagProvided{false};  // -server (validation)
  bool LoginFlagProvided{false};   // -login (recorded; nothing reads it)
  bool TokenFlagProvided{false};   // -token (agent token step, validation, auth)
  // Token is the saved agent token, set by Parse (auth, workflow).
  bool TokenFromConfigFile{false};
  bool PasswordFlagProvided{false};      // -pass
  bool PSKFlagProvided{false};           // -psk
  bool DPAuthTokenFlagProvided{false};   // -dp-auth-token
  bool DPAuthSecretFlagProvided{false};  // -dp-auth-secret

  RuntimeSettings GetRuntimeSettings() const;
  EncryptionSettings GetEncryptionSettings() const;
};

}  // namespace quorvantis::config
