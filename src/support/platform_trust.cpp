/*
 * Collects the DER bytes of the certificates in the Windows root store, and returns an empty list
 * on other systems or when the store cannot be opened.
 */
#include "support/platform_trust.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: wincrypt.h relies on its types.
#include <wincrypt.h>
#endif

namespace quorvantis::support::platform {

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> roots;
#ifdef _WIN32
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so the loop frees none itself, even on continue, and
  // ends with nothing left to release.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    // The bytes are copied because the context is gone after the next step.
    roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
#endif
  return roots;
}

}  // namespace quorvantis::support::platform
