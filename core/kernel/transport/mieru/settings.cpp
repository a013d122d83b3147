/*
 * Ties the Transport and TrafficPattern members of Settings to the keys and tags under which the
 * structure code describes them.
 */
#include "core/kernel/transport/mieru/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::mieru {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Transport", &Settings::Transport, structure::KeyTags("transport", "proxy inbound json"));
  f.Field("TrafficPattern", &Settings::TrafficPattern,
          structure::KeyTags("traffic-pattern", structure::kBothEndsOptional));
}

}  // namespace ostrel::transport::mieru
