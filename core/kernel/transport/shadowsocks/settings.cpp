/*
 * Describes the Settings record field by field, pairing each member pointer with its lowercase key
 * and a tag string both fields share.
 */
#include "core/kernel/transport/shadowsocks/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::shadowsocks {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Password", &Settings::Password, structure::KeyTags("password", "proxy inbound,omitempty json"));
  f.Field("Cipher", &Settings::Cipher, structure::KeyTags("cipher", "proxy inbound,omitempty json"));
}

}  // namespace ostrel::transport::shadowsocks
