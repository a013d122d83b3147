#include "core/kernel/transport/mieru/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::mieru {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("Transport", &Settings::Transport, "proxy:transport inbound:transport json:transport");
  f.Field("TrafficPattern", &Settings::TrafficPattern,
          "proxy:traffic-pattern,omitempty inbound:traffic-pattern,omitempty json:traffic-pattern,omitempty");
}

}  // namespace ostrel::transport::mieru
