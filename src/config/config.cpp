#include "config/config.hpp"

namespace quorvantis::config {

namespace {

// The record as it is made, before Parse fills it: the defaults.
const Config& default_record() {
  static const Config record;
  return record;
}

}  // namespace

RuntimeSettings::RuntimeSettings() : RuntimeSettings(default_record()) {}

RuntimeSettings::RuntimeSettings(const Config& record)
    : PingInterval(record.PingInterval),
      PingTimeout(record.PingTimeout),
      SmuxKeepAliveInterval(record.SmuxInterval),
      SmuxKeepAliveTimeout(record.SmuxTimeout),
      WatchInterval(record.WatchInterval),
      QUICPort(record.QUICPort),
      DTLSPort(record.DTLSPort),
      BackoffInitial(record.BackoffInitial),
      BackoffMax(record.BackoffMax) {}

std::string RuntimeSettings::QUICPortString() const {
  return std::to_string(QUICPort > 0 ? QUICPort : default_record().QUICPort);
}

std::string RuntimeSettings::DTLSPortString() const {
  return std::to_string(DTLSPort > 0 ? DTLSPort : default_record().DTLSPort);
}

RuntimeSettings Config::GetRuntimeSettings() const { return RuntimeSettings(*this); }

EncryptionSettings Config::GetEncryptionSettings() const {
  return EncryptionSettings{Encrypt, PSK};
}

}  // namespace quorvantis::config
