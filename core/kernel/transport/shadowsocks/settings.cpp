#include "core/kernel/transport/shadowsocks/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::shadowsocks {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Password", &Settings::Password, "proxy:password inbound:password,omitempty json:password");
  f.Field("Cipher", &Settings::Cipher, "proxy:cipher inbound:cipher,omitempty json:cipher");
}

}  // namespace ostrel::transport::shadowsocks
