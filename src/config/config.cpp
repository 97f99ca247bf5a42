#include "config/config.hpp"

namespace quorvantis::config {

std::string RuntimeSettings::QUICPortString() const {
  return QUICPort > 0 ? std::to_string(QUICPort) : "8443";
}

std::string RuntimeSettings::DTLSPortString() const {
  return DTLSPort > 0 ? std::to_string(DTLSPort) : "443";
}

RuntimeSettings Config::GetRuntimeSettings() const {
  return RuntimeSettings{PingInterval, PingTimeout, SmuxInterval,   SmuxTimeout, WatchInterval,
                         QUICPort,     DTLSPort,    BackoffInitial, BackoffMax};
}

EncryptionSettings Config::GetEncryptionSettings() const {
  return EncryptionSettings{Encrypt, PSK};
}

}  // namespace quorvantis::config
