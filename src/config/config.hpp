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

struct EncryptionSettings {
  bool Enabled{false};
  std::string PSK;
};

// Every setting of one tunnel run; built once by Parse, then only read.
// The initialisers below are the product's defaults, written nowhere else:
// the option table (options.cpp) shows them in the usage listing, and
// RuntimeSettings views them.
struct Config {
  std::string Login;
  std::string Password;
  std::string Token;
  std::string ServerURL;
  std::string TargetAddr{"localhost:3000"};
  std::string Protocol{"http"};
  std::string DataPlane{"ws"};
  std::string UserID{"default"};
  Duration BackoffInitial{std::chrono::seconds(1)};
  Duration BackoffMax{std::chrono::seconds(30)};
  std::string UDPListen;
  std::string UDPDst;
  Duration PingInterval{std::chrono::seconds(30)};
  Duration PingTimeout{std::chrono::seconds(10)};
  Duration SmuxInterval{std::chrono::seconds(25)};
  Duration SmuxTimeout{std::chrono::seconds(60)};
  Duration WatchInterval{std::chrono::seconds(10)};
  bool WatchWS{false};
  bool Encrypt{false};
  std::string PSK;
  std::string DPAuthToken;
  std::string DPAuthSecret;
  std::string TokenFile;
  std::string PasswordFile;
  std::string PSKFile;
  std::string DPAuthTokenFile;
  std::string DPAuthSecretFile;
  bool TokenFromStdin{false};
  bool PasswordFromStdin{false};
  bool PSKFromStdin{false};
  bool DPAuthTokenFromStdin{false};
  bool DPAuthSecretFromStdin{false};
  bool AllowInsecureHTTP{false};
  int64_t QUICPort{8443};
  int64_t DTLSPort{443};
  bool ServerFlagProvided{false};
  bool LoginFlagProvided{false};
  bool TokenFlagProvided{false};
  bool TokenFromConfigFile{false};
  bool PasswordFlagProvided{false};
  bool PSKFlagProvided{false};
  bool DPAuthTokenFlagProvided{false};
  bool DPAuthSecretFlagProvided{false};

  RuntimeSettings GetRuntimeSettings() const;
  EncryptionSettings GetEncryptionSettings() const;
};

}  // namespace quorvantis::config
