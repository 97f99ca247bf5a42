#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "support/error.hpp"

namespace quorvantis::net {

// A TLS client context: TLS 1.2 or later, peer verification on, trusting the
// system store plus SSL_CERT_FILE / SSL_CERT_DIR when they are set, and
// offering classical key-exchange groups only.
support::Result<boost::asio::ssl::context> MakeClientTLSContext();

// Trusts the system store plus SSL_CERT_FILE / SSL_CERT_DIR when they are set
// (also for the DTLS context, which is not made here).
void LoadTrustedRoots(SSL_CTX* context);

// Adds the roots of the operating system's own certificate store where
// OpenSSL does not read it (Windows); nothing elsewhere.
void AddSystemRoots(X509_STORE* store);

// Prepares one TLS connection for `host`: server name (for DNS names) and
// host name or IP address verification.
support::Status ConfigureTLSPeer(SSL* ssl, const std::string& host);

}  // namespace quorvantis::net
