/*
 * Sets up OpenSSL for client connections in two stages: a context shared by many connections, then
 * the peer check of each one. The context gets its protocol floor, groups and trusted roots first;
 * ConfigureTLSPeer must then run on each SSL before its handshake. OpenSSL's per-thread error
 * queue is shared by all of this: steps that may fail harmlessly empty it, and steps that must
 * succeed turn its oldest entry into the returned message.
 */
#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "support/env.hpp"
#include "support/platform_trust.hpp"

namespace quorvantis::net {

namespace ssl = boost::asio::ssl;

namespace {

std::string last_openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Classical groups only: no hybrid post-quantum key exchange is offered.
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

}  // namespace

void AddSystemRoots(X509_STORE* store) {
  for (const std::string& der : support::platform::SystemRootCertificates()) {
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances the pointer it is given, so it gets the local `at`; an entry that does not
    // parse is skipped and the rest still load.
    X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    // A root that is already present is reported as an error and skipped.
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
  }
  // Errors left by skipped roots would otherwise be reported as the cause of a later, unrelated
  // failure.
  ERR_clear_error();
}

support::Result<ssl::context> MakeClientTLSContext() {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    return support::fail(last_openssl_error("tls: set key-exchange groups"));
  }
  // Reports nothing back: a root that did not load shows up only when a handshake fails
  // verification.
  LoadTrustedRoots(native);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

void LoadTrustedRoots(SSL_CTX* native) {
  // The system store first; loading it explicitly keeps it trusted when
  // SSL_CERT_FILE / SSL_CERT_DIR name additional roots.
  SSL_CTX_load_verify_locations(native, X509_get_default_cert_file(), X509_get_default_cert_dir());
  ERR_clear_error();
  AddSystemRoots(SSL_CTX_get_cert_store(native));
  // A variable set to an empty string counts as unset.
  if (auto file = support::GetEnv(X509_get_default_cert_file_env()); file && !file->empty()) {
    SSL_CTX_load_verify_locations(native, file->c_str(), nullptr);
    ERR_clear_error();
  }
  if (auto dir = support::GetEnv(X509_get_default_cert_dir_env()); dir && !dir->empty()) {
    SSL_CTX_load_verify_locations(native, nullptr, dir->c_str());
    ERR_clear_error();
  }
}

BIO_METHOD* NewCallbackBIOMethod(const char* name, int (*write)(BIO*, const char*, int),
                                 int (*read)(BIO*, char*, int),
                                 long (*ctrl)(BIO*, int, long, void*)) {
  // Each call takes a new type index from OpenSSL's limited range.
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_write(method, write);
  BIO_meth_set_read(method, read);
  BIO_meth_set_ctrl(method, ctrl);
  BIO_meth_set_create(method, [](BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
  });
  return method;
}

support::Status ConfigureTLSPeer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // IP literals are checked against the certificate's IP addresses and are
    // not sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      return support::fail(last_openssl_error("tls: set peer address"));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return support::fail(last_openssl_error("tls: set server name"));
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return support::fail(last_openssl_error("tls: set peer name"));
  }
  return {};
}

}  // namespace quorvantis::net
