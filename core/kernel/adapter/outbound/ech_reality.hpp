// Option records shared by the TLS-carrying outbounds: Encrypted Client
// Hello (ech-opts) and REALITY (reality-opts). Each Parse checks the settings
// once, in the outbound's constructor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"

namespace ostrel::outbound {

using ECHListResult = errors::Result<std::vector<std::uint8_t>>;

// Where a TLS client takes its ECH configuration list from, per handshake.
struct ECHConfig {
  std::function<Task<ECHListResult>(ContextPtr ctx, std::string serverName)> GetEncryptedClientHelloConfigList;
};
using ECHConfigPtr = std::shared_ptr<const ECHConfig>;

struct ECHOptions {
  bool Enable = false;
  std::string Config;  // standard Base64; empty: look the list up in DNS
  std::string QueryServerName;

  // None (ECH off) when not enabled, whatever the other keys hold.
  errors::Result<ECHConfigPtr> Parse() const;
};
OSTREL_RECORD(ECHOptions);

// The TLS keys of the outbounds that always speak TLS to their server
// (AnyTLS, TrustTunnel): declared once for their options.
struct TLSClientOption {
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
OSTREL_RECORD(TLSClientOption);

struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};  // X25519
  std::array<std::uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};
using RealityConfigPtr = std::shared_ptr<const RealityConfig>;

struct RealityOptions {
  std::string PublicKey;  // URL-safe Base64 without padding, 32 bytes
  std::string ShortID;    // hex, at most 16 digits
  bool SupportX25519MLKEM768 = false;

  // None (REALITY off) when there is no public key.
  errors::Result<RealityConfigPtr> Parse() const;
};
OSTREL_RECORD(RealityOptions);

// The browser-shaped part of an outbound's TLS step: `client-fingerprint`,
// `ech-opts` and `reality-opts`, each parsed once at construction.
struct BrowserTLS {
  std::string ClientFingerprint;
  ECHConfigPtr ECH;
  RealityConfigPtr Reality;

  // Whether the step needs the TLS carrier (the kernel's own engine)
  // rather than the plain OpenSSL client.
  bool Wanted() const { return (!ClientFingerprint.empty() && ClientFingerprint != "none") || ECH || Reality; }
  // Fills the carrier's settings that come from these options.
  void Apply(transport::vmess::TLSConfig& c) const;
};

// The carrier's settings for the server name host from an option's
// certificate keys (skip-cert-verify, fingerprint, certificate, private-key).
template <class Option>
transport::vmess::TLSConfig CarrierTLS(std::string host, const Option& o) {
  transport::vmess::TLSConfig t;
  t.Host = std::move(host);
  t.SkipCertVerify = o.SkipCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  return t;
}

// An option's certificate keys, for outbounds that read them at every
// handshake after their option is gone. Held only where a handshake reads
// them: most outbounds never set one, and a large profile holds thousands.
struct CertKeys {
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
using CertKeysPtr = std::shared_ptr<const CertKeys>;

template <class Option>
CertKeysPtr CertKeysOf(const Option& o) {
  return std::make_shared<const CertKeys>(CertKeys{o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey});
}

// Parses ech-opts, then reality-opts; their errors come back unchanged.
errors::Result<BrowserTLS> ParseBrowserTLS(std::string clientFingerprint, const ECHOptions& ech,
                                             const RealityOptions& reality);

}  // namespace ostrel::outbound
