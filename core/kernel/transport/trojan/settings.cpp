#include "core/kernel/transport/trojan/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::trojan {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Password", &Settings::Password, "proxy:password inbound:password json:Password");
}

OSTREL_DESCRIBE(SSLayer, f) {
  f.Field("Enabled", &SSLayer::Enabled, "proxy:enabled,omitempty inbound:enabled,omitempty json:Enabled");
  f.Field("Method", &SSLayer::Method, "proxy:method,omitempty inbound:method,omitempty json:Method");
  f.Field("Password", &SSLayer::Password, "proxy:password,omitempty inbound:password,omitempty json:Password");
}

}  // namespace ostrel::transport::trojan
