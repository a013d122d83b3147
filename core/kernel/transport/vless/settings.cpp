/*
 * Maps both Settings strings to lowercase keys for proxy and inbound records; flow is tagged
 * omitempty in both, while uuid is not.
 */
#include "core/kernel/transport/vless/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::vless {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("UUID", &Settings::UUID, structure::KeyTags("uuid", "proxy inbound json:UUID"));
  f.Field("Flow", &Settings::Flow, structure::KeyTags("flow", "proxy,omitempty inbound,omitempty json:Flow"));
}

}  // namespace ostrel::transport::vless
