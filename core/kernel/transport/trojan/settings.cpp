/*
 * Ties each field of the two Trojan records to its option key and to the tags for proxy, inbound
 * and JSON use.
 */
#include "core/kernel/transport/trojan/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::trojan {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Password", &Settings::Password, structure::KeyTags("password", "proxy inbound json:Password"));
}

// Unlike the user's password above, these keys carry omitempty for both proxy and inbound.
OSTREL_DESCRIBE(SSLayer, f) {
  f.Field("Enabled", &SSLayer::Enabled,
          structure::KeyTags("enabled", "proxy,omitempty inbound,omitempty json:Enabled"));
  f.Field("Method", &SSLayer::Method, structure::KeyTags("method", "proxy,omitempty inbound,omitempty json:Method"));
  f.Field("Password", &SSLayer::Password,
          structure::KeyTags("password", "proxy,omitempty inbound,omitempty json:Password"));
}

}  // namespace ostrel::transport::trojan
