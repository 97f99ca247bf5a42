#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/config_cmd.hpp"

namespace quorvantis::app {

// What the client was built from and with.
struct AboutInfo {
  std::string version;
  std::string commit;
  std::string build_date;  // YYYY-MM-DD, UTC
  std::string os;          // "linux", "windows"
  std::string arch;        // "x86_64", "aarch64"
  std::string tls;         // HTTPS and WSS
  std::string quic;
  std::string dtls;
  // Each library and the version the process runs with (named as they are
  // known: "openssl", "gnutls", ...), in a fixed order.
  std::vector<std::pair<std::string, std::string>> libraries;
  std::vector<std::string> features;
};

AboutInfo CollectAbout();

// Lines of "label: value" for people.
std::string AboutText(const AboutInfo& info);
// One JSON object with a line feed.
std::string AboutJson(const AboutInfo& info);

// "about [--json]"; returns the exit status.
int RunAboutCommand(const std::vector<std::string>& args,
                    const CommandOutput& output = ProcessOutput());

}  // namespace quorvantis::app
