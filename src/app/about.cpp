#include "app/about.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/crypto.h>
#include <sodium.h>
#include <boost/json.hpp>
#include <boost/version.hpp>

#include "app/build_info.hpp"

namespace quorvantis::app {

namespace {

constexpr std::string_view kUsage = "usage: quorvantis about [--json]\n";

std::vector<std::string> SplitFeatures(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    if (std::string_view item = text.substr(0, comma); !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

constexpr const char* TargetOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr const char* TargetArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

AboutInfo CollectAbout() {
  AboutInfo info;
  info.version = kVersion;
  info.commit = kBuildCommit;
  info.build_date = kBuildDate;
  info.os = TargetOS();
  info.arch = TargetArch();

  // The versions of the libraries the process runs with, not the headers it
  // was compiled against: a shared library may have been updated since.
  const std::string openssl = OpenSSL_version(OPENSSL_VERSION_STRING);
  const std::string gnutls = gnutls_check_version(nullptr);
  const std::string ngtcp2 = ngtcp2_version(0)->version_str;
  const std::string curl = curl_version_info(CURLVERSION_NOW)->version;
  const std::string sodium = sodium_version_string();
  const std::string boost = fmt::format("{}.{}.{}", BOOST_VERSION / 100000,
                                        BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  info.tls = "OpenSSL " + openssl;
  info.quic = "ngtcp2 " + ngtcp2 + " with GnuTLS " + gnutls;
  info.dtls = "OpenSSL " + openssl;
  info.libraries = {{"openssl", openssl}, {"gnutls", gnutls},    {"ngtcp2", ngtcp2},
                    {"curl", curl},       {"libsodium", sodium}, {"boost", boost}};
  info.features = SplitFeatures(kFeatures);
  return info;
}

std::string AboutText(const AboutInfo& info) {
  std::string libraries;
  for (const auto& [name, version] : info.libraries) {
    libraries += fmt::format("{}{} {}", libraries.empty() ? "" : ", ", name, version);
  }
  return fmt::format(
      "quorvantis-client {}\n"
      "commit:    {}\n"
      "built:     {}\n"
      "platform:  {}/{}\n"
      "TLS:       {}\n"
      "QUIC:      {}\n"
      "DTLS:      {}\n"
      "libraries: {}\n"
      "features:  {}\n",
      info.version, info.commit, info.build_date, info.os, info.arch, info.tls, info.quic,
      info.dtls, libraries, fmt::join(info.features, ", "));
}

std::string AboutJson(const AboutInfo& info) {
  boost::json::object libraries;
  for (const auto& [name, version] : info.libraries) libraries[name] = version;
  boost::json::array features;
  for (const std::string& feature : info.features) features.emplace_back(feature);
  const boost::json::object about = {
      {"name", "quorvantis-client"},
      {"version", info.version},
      {"commit", info.commit},
      {"build_date", info.build_date},
      {"os", info.os},
      {"arch", info.arch},
      {"tls", info.tls},
      {"quic", info.quic},
      {"dtls", info.dtls},
      {"libraries", std::move(libraries)},
      {"features", std::move(features)},
  };
  return boost::json::serialize(about) + "\n";
}

int RunAboutCommand(const std::vector<std::string>& args, const CommandOutput& output) {
  if (args.empty()) {
    output.out(AboutText(CollectAbout()));
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--json" || args[0] == "-json")) {
    output.out(AboutJson(CollectAbout()));
    return 0;
  }
  output.err(kUsage);
  return 2;
}

}  // namespace quorvantis::app
