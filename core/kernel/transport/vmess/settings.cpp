/*
 * Describes the two Settings fields to the structure code, pairing each member pointer with the
 * key tags it is known by.
 */
#include "core/kernel/transport/vmess/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::vmess {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("UUID", &Settings::UUID, structure::KeyTags("uuid", "proxy inbound json:UUID"));
  f.Field("AlterID", &Settings::AlterID, structure::KeyTags("alterId", "proxy inbound,omitempty json:AlterID"));
}

}  // namespace ostrel::transport::vmess
