// Certificates and keys: key pairs for listeners and client certificates
// (PEM text or files, files watched and reloaded), pools of client CAs, and
// throw-away self-signed pairs.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::tls {

class CertPool;

// A certificate chain with the private key of its first certificate.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Parses a PEM chain and a PEM private key matching its first certificate.
  static errors::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view certPEM,
                                                                      std::string_view keyPEM);

  // The chain, leaf first, DER.
  const std::vector<std::string>& ChainDER() const { return chainDER_; }
  // The private key, PKCS #8 DER.
  const std::string& PrivateKeyDER() const { return keyDER_; }
  // For the engines: the chain as X509* (owned here) and the EVP_PKEY*.
  const std::vector<void*>& NativeChain() const { return chain_; }
  void* NativeKey() const { return key_; }

 private:
  Certificate() = default;
  std::vector<void*> chain_;
  void* key_ = nullptr;
  std::vector<std::string> chainDER_;
  std::string keyDER_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// The current pair of a listener or of a client certificate. A loader made
// from files watches both and, 100 ms after the last change to either, loads
// them again; a pair that fails to load leaves the old one in service.
// Destroying the loader stops its watch.
class KeyPairLoader {
 public:
  ~KeyPairLoader();
  // The pair in service now (never null).
  CertificatePtr Get() const;
  // True when the pair came from files (and is watched when that was
  // possible).
  bool FromFiles() const { return !certPath_.empty(); }

  // The loader's own parts (certs.cpp).
  struct Holder {
    mutable std::shared_mutex mu;
    CertificatePtr pair;
  };
  struct Watch;

 private:
  friend errors::Result<std::shared_ptr<KeyPairLoader>> NewTLSKeyPairLoader(std::string_view, std::string_view);
  KeyPairLoader() = default;
  std::shared_ptr<Holder> holder_ = std::make_shared<Holder>();
  std::shared_ptr<Watch> watch_;
  std::string certPath_, keyPath_;
};
using KeyPairLoaderPtr = std::shared_ptr<const KeyPairLoader>;

// Both texts empty: a fresh self-signed RSA pair. Else PEM texts, or paths
// under the home directory that pass the safe-path check. Error:
// "parse certificate failed, maybe format error:%s, or path error: %s".
errors::Result<std::shared_ptr<KeyPairLoader>> NewTLSKeyPairLoader(std::string_view certificate,
                                                                     std::string_view privateKey);

// A pool of the PEM certificates of text, or of the file it names. A file
// without certificates gives an empty pool.
errors::Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view text);

struct RandomKeyPair {
  std::string CertPEM;
  std::string KeyPEM;  // PKCS #8
  std::string Fingerprint;
  Error Err;
};
// A self-signed certificate valid one year either side of now, no names, no
// extensions. keyType: "rsa" (2048), "ed25519", "p256", "p384"; anything
// else is RSA.
RandomKeyPair NewRandomTLSKeyPair(std::string_view keyType);

}  // namespace ostrel::tls
