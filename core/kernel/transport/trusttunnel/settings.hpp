// The TrustTunnel settings a client and a server both read from their
// option: declared and described once, embedded in the outbound's option and
// in the listener's.
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::trusttunnel {

struct Settings {
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
};
OSTREL_RECORD(Settings);

}  // namespace ostrel::transport::trusttunnel
