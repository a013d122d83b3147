#include "core/kernel/transport/vmess/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::vmess {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("UUID", &Settings::UUID, "proxy:uuid inbound:uuid json:UUID");
  f.Field("AlterID", &Settings::AlterID, "proxy:alterId inbound:alterId,omitempty json:AlterID");
}

}  // namespace ostrel::transport::vmess
