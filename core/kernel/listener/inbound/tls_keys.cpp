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

// The members are TLSKeys's, named as this record's.
OSTREL_DESCRIBE(OptionalTLSKeys, f) {
  f.Field<std::string>("Certificate", &OptionalTLSKeys::Certificate,
                       "inbound:certificate,omitempty json:certificate");
  f.Field<std::string>("PrivateKey", &OptionalTLSKeys::PrivateKey,
                       "inbound:private-key,omitempty json:private-key");
  f.Field<std::string>("ClientAuthType", &OptionalTLSKeys::ClientAuthType,
                       "inbound:client-auth-type,omitempty json:client-auth-type,omitempty");
  f.Field<std::string>("ClientAuthCert", &OptionalTLSKeys::ClientAuthCert,
                       "inbound:client-auth-cert,omitempty json:client-auth-cert,omitempty");
  f.Field<std::string>("EchKey", &OptionalTLSKeys::EchKey,
                       "inbound:ech-key,omitempty json:ech-key,omitempty");
}

}  // namespace ostrel::listener::inbound
