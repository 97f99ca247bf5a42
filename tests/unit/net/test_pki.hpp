/*
 * Creates two key pairs, lets the first sign its own CA certificate and then the leaf, and hands
 * everything out as PEM strings. make_pki() drives the other two functions and frees each OpenSSL
 * object, so callers hold nothing but text. The CA's private key is not exported.
 */
#pragma once

// A throw-away CA and a leaf for "localhost" / 127.0.0.1 (P-256), made in
// memory for TLS tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

namespace quorvantis::testing {

struct TestPKI {
  std::string ca_pem, cert_pem, key_pem;
};

// Returns a certificate the caller must free. A null issuer makes it self-signed, with its own
// subject as the issuer name.
inline X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  // Valid from an hour ago to an hour ahead, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Comes last, because the signature covers all the fields set above.
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  // Copies the bytes, as data points into the BIO and dies with it.
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

inline TestPKI make_pki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, ca_key, nullptr, "quorvantis test CA", true);
  X509* leaf = make_cert(key, ca_key, ca, "localhost", false);
  TestPKI pki{pem_of(ca), pem_of(leaf), {}};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  pki.key_pem.assign(data, n);
  BIO_free(bio);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace quorvantis::testing
