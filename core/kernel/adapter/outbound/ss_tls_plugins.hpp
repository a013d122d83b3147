// The Shadowsocks outbound's plug-ins that put the stream behind a real TLS
// handshake: ShadowTLS and Restls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/common/structure/value.hpp"

namespace ostrel::outbound {

struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};
OSTREL_RECORD(shadowTLSOption);

struct restlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
};
OSTREL_RECORD(restlsOption);

// The layer a plug-in puts on the server connection before the
// Shadowsocks stream; its error is the dial's.
using PluginLayer = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr, net::ConnPtr)>;

// For "shadow-tls" and "restls": the layer, or the construction error
// ("ss %s initialize shadow-tls-plugin error: %w", ...). Other plug-ins: no
// layer and no error.
errors::Result<PluginLayer> TLSPluginLayer(const ShadowSocksOption& option, const std::string& addr);

}  // namespace ostrel::outbound
