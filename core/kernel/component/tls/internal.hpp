// OpenSSL helpers shared by the files of this folder; not for other users.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/tls/config.hpp"

namespace ostrel::tls::detail {

struct BioDel {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreDel {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioDel>;
using X509Ptr = std::unique_ptr<X509, X509Del>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;
using StorePtr = std::unique_ptr<X509_STORE, StoreDel>;

inline BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The reason of the last OpenSSL error, and the queue cleared.
std::string LastSslError();

// Every PEM certificate of text, in order.
std::vector<X509Ptr> ReadPEMCerts(std::string_view text);
X509Ptr ParseDER(std::string_view der);
// A chain of DER certificates parsed, in order; nothing when one of them
// does not parse.
struct ParsedChain {
  std::vector<X509Ptr> owned;
  std::vector<X509*> chain;
};
std::optional<ParsedChain> ParseChainDER(const std::vector<std::string>& der);
std::string ToDER(X509* x);

// Verifies chain (leaf first) against roots (system default when null), at
// time t, for name (empty: no name check). The error carries the texts of
// VerifyPeerChain.
Error VerifyX509(const std::vector<X509*>& chain, const CertPool* roots, WallTime t, std::string_view name,
                 bool clientPurpose = false);

// The chain check of VerifyPeerChain on parsed certificates.
Error VerifyPeer(const std::vector<X509*>& chain, const Config& cfg);

// A file's content.
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace ostrel::tls::detail
