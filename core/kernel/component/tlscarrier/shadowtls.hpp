// The ShadowTLS plug-in layer: the TLS configuration and browser hello the
// ShadowTLS client's handshakes use, over the protocol of transport/shadowtls.
#pragma once

#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/transport/shadowtls/shadowtls.hpp"

namespace ostrel::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// The whole ShadowTLS client handshake over conn; the stream for the
// proxied bytes. On failure conn stays the caller's.
Task<errors::Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn, ShadowTLSOption option);

// The TLS handshake the client runs for option (exposed for tests).
TLSHandshakeFunc HandshakeFor(const ShadowTLSOption& option, tls::ConfigPtr tlsConfig);

}  // namespace ostrel::transport::shadowtls
