#include "core/kernel/transport/tuic/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::tuic {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("CongestionController", &Settings::CongestionController,
          "proxy:congestion-controller,omitempty inbound:congestion-controller,omitempty "
          "json:congestion-controller,omitempty");
  f.Field("MaxUdpRelayPacketSize", &Settings::MaxUdpRelayPacketSize,
          "proxy:max-udp-relay-packet-size,omitempty inbound:max-udp-relay-packet-size,omitempty "
          "json:max-udp-relay-packet-size,omitempty");
  f.Field("CWND", &Settings::CWND, "proxy:cwnd,omitempty inbound:cwnd,omitempty json:cwnd,omitempty");
  f.Field("BBRProfile", &Settings::BBRProfile,
          "proxy:bbr-profile,omitempty inbound:bbr-profile,omitempty json:bbr-profile,omitempty");
}

}  // namespace ostrel::transport::tuic
