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

// A BIO type of our own (source and sink) whose reads, writes and controls
// are these functions; the BIO's data pointer tells them their connection.
// Made once per caller (keep it in a static).
BIO_METHOD* NewCallbackBIOMethod(const char* name, int (*write)(BIO*, const char*, int),
                                 int (*read)(BIO*, char*, int),
                                 long (*ctrl)(BIO*, int, long, void*));

// Prepares one TLS connection for `host`: server name (for DNS names) and
// host name or IP address verification.
support::Status ConfigureTLSPeer(SSL* ssl, const std::string& host);

}  // namespace quorvantis::net
