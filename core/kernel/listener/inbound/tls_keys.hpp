// The certificate keys of the listeners, declared once for their options
// and servers' records: TLSKeys where a certificate is required (Hysteria2,
// TUIC, TrustTunnel), OptionalTLSKeys where it may be left out (AnyTLS, the
// Hysteria2 realm).
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::listener::inbound {

struct TLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
};
OSTREL_RECORD(TLSKeys);

struct OptionalTLSKeys : TLSKeys {};
OSTREL_RECORD(OptionalTLSKeys);

}  // namespace ostrel::listener::inbound
