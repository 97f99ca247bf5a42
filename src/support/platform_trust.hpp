#pragma once

#include <string>
#include <vector>

namespace quorvantis::support::platform {

// The root certificates the operating system trusts, DER-encoded, for TLS
// libraries that do not read that store themselves. Windows: the "ROOT"
// system store of the current user (which includes the machine's). Empty
// elsewhere, where OpenSSL's default locations are the system store.
std::vector<std::string> SystemRootCertificates();

}  // namespace quorvantis::support::platform
