/*
 * Ties the tuning fields of Settings to their configuration keys, such as cwnd for CWND, so that
 * the structure code can map them by name; each one is tagged kBothEndsOptional.
 */
#include "core/kernel/transport/tuic/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"

namespace ostrel::transport::tuic {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("CongestionController", &Settings::CongestionController,
          structure::KeyTags("congestion-controller", structure::kBothEndsOptional));
  f.Field("MaxUdpRelayPacketSize", &Settings::MaxUdpRelayPacketSize,
          structure::KeyTags("max-udp-relay-packet-size", structure::kBothEndsOptional));
  f.Field("CWND", &Settings::CWND, structure::KeyTags("cwnd", structure::kBothEndsOptional));
  f.Field("BBRProfile", &Settings::BBRProfile,
          structure::KeyTags("bbr-profile", structure::kBothEndsOptional));
}

}  // namespace ostrel::transport::tuic
