#include "core/kernel/listener/inbound/tls_keys.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TLSKeys, f) {
  f.Field("Certificate", &TLSKeys::Certificate, "inbound:certificate json:certificate");
  f.Field("PrivateKey", &TLSKeys::PrivateKey, "inbound:private-key json:private-key");
  f.Field("ClientAuthType", &TLSKeys::ClientAuthType,
          "inbound:client-auth-type,omitempty json:client-auth-type,omitempty");
  f.Field("ClientAuthCert", &TLSKeys::ClientAuthCert,
          "inbound:client-auth-cert,omitempty json:client-auth-cert,omitempty");
  f.Field("EchKey", &TLSKeys::EchKey, "inbound:ech-key,omitempty json:ech-key");
}

}  // namespace ostrel::listener::inbound
