// RSA user keys signed with SHA-2 (rsa-sha2-512, rsa-sha2-256). The SSH
// engine signs RSA keys only with SHA-1 (ssh-rsa), which current servers
// refuse, so the SSH outbound signs these itself through the engine's
// signing callback.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::outbound::detail {

class RsaSigner {
 public:
  // The RSA key of a private key text in PEM (PKCS#1 or PKCS#8) or OpenSSH
  // form, under the passphrase when encrypted; null when the text holds no
  // RSA key read here (then the engine's own path serves it).
  static std::shared_ptr<const RsaSigner> FromText(const std::string& text, const std::string& passphrase);
  ~RsaSigner();
  RsaSigner(const RsaSigner&) = delete;
  RsaSigner& operator=(const RsaSigner&) = delete;

  // The public key's wire form with alg as its name: the engine names the
  // algorithm of its request after the key's name.
  std::string PublicBlob(std::string_view alg) const;
  // The PKCS#1 v1.5 signature of data with alg's hash (SHA-512 for
  // rsa-sha2-512, else SHA-256); empty on failure.
  std::string Sign(std::string_view alg, std::span<const unsigned char> data) const;

 private:
  struct Key;
  explicit RsaSigner(std::unique_ptr<Key> k);
  std::unique_ptr<Key> key_;
};

// The SHA-2 algorithms in the order they are offered.
inline constexpr std::string_view kRsaSha2Algorithms[] = {"rsa-sha2-512", "rsa-sha2-256"};

}  // namespace ostrel::outbound::detail
