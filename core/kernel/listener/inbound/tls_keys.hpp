// The certificate keys of the listeners, declared once for their options
// and servers' records: TLSKeys where a certificate is required (Hysteria2,
// TUIC, TrustTunnel), OptionalTLSKeys where it may be left out (AnyTLS, the
// Hysteria2 realm).
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/listener/config/auth_server.hpp"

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

// A server's security settings from these keys, of TLSKeys or of a record
// that declares the same ones.
template <class Keys>
settings::AuthServer SecurityOf(const Keys& k) {
  settings::AuthServer sec;
  sec.Certificate = k.Certificate;
  sec.PrivateKey = k.PrivateKey;
  sec.ClientAuthType = k.ClientAuthType;
  sec.ClientAuthCert = k.ClientAuthCert;
  sec.EchKey = k.EchKey;
  return sec;
}

}  // namespace ostrel::listener::inbound
