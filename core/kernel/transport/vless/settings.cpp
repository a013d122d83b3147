#include "core/kernel/transport/vless/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::vless {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("UUID", &Settings::UUID, "proxy:uuid inbound:uuid json:UUID");
  f.Field("Flow", &Settings::Flow, "proxy:flow,omitempty inbound:flow,omitempty json:Flow");
}

}  // namespace ostrel::transport::vless
