#include "core/kernel/transport/trusttunnel/settings.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::transport::trusttunnel {

OSTREL_DESCRIBE(Settings, f) {
  f.Field("CongestionController", &Settings::CongestionController,
          "proxy:congestion-controller,omitempty inbound:congestion-controller,omitempty "
          "json:congestion-controller,omitempty");
  f.Field("CWND", &Settings::CWND, "proxy:cwnd,omitempty inbound:cwnd,omitempty json:cwnd,omitempty");
  f.Field("BBRProfile", &Settings::BBRProfile,
          "proxy:bbr-profile,omitempty inbound:bbr-profile,omitempty json:bbr-profile,omitempty");
}

}  // namespace ostrel::transport::trusttunnel
