/*
 * Describes the certificate fields of two records to the option reader and the JSON writer. Both
 * have the same members and key names, and differ in the tag constants that say which keys may be
 * missing.
 */
#include "core/kernel/listener/inbound/tls_keys.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TLSKeys, f) {
  f.Field("Certificate", &TLSKeys::Certificate, structure::KeyTags("certificate", structure::kInbound));
  f.Field("PrivateKey", &TLSKeys::PrivateKey, structure::KeyTags("private-key", structure::kInbound));
  f.Field("ClientAuthType", &TLSKeys::ClientAuthType,
          structure::KeyTags("client-auth-type", structure::kInboundOptional));
  f.Field("ClientAuthCert", &TLSKeys::ClientAuthCert,
          structure::KeyTags("client-auth-cert", structure::kInboundOptional));
  // The tag constant differs from the one on the client-auth fields, and also from the one EchKey
  // has in OptionalTLSKeys.
  f.Field("EchKey", &TLSKeys::EchKey, structure::KeyTags("ech-key", structure::kInboundOptionalAlwaysInJson));
}

// The members are TLSKeys's, named as this record's.
OSTREL_DESCRIBE(OptionalTLSKeys, f) {
  // A pointer to an inherited member has the base's type, here std::string TLSKeys::*, even when
  // written through OptionalTLSKeys. The value type is therefore spelled out.
  f.Field<std::string>("Certificate", &OptionalTLSKeys::Certificate,
                       structure::KeyTags("certificate", structure::kInboundOptionalAlwaysInJson));
  f.Field<std::string>("PrivateKey", &OptionalTLSKeys::PrivateKey,
                       structure::KeyTags("private-key", structure::kInboundOptionalAlwaysInJson));
  f.Field<std::string>("ClientAuthType", &OptionalTLSKeys::ClientAuthType,
                       structure::KeyTags("client-auth-type", structure::kInboundOptional));
  f.Field<std::string>("ClientAuthCert", &OptionalTLSKeys::ClientAuthCert,
                       structure::KeyTags("client-auth-cert", structure::kInboundOptional));
  f.Field<std::string>("EchKey", &OptionalTLSKeys::EchKey, structure::KeyTags("ech-key", structure::kInboundOptional));
}

}  // namespace ostrel::listener::inbound
