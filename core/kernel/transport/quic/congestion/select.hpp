// Choosing a congestion controller by its configuration name.
#pragma once

#include <string_view>

#include "core/kernel/transport/quic/congestion/controller.hpp"

namespace ostrel::transport::quic::congestion {

// The controller for a name ("cubic", "new_reno", "bbr", "bbr_ostrel_v1",
// "bbr_ostrel_v2"), sized from the initial packet size p and the initial
// window w in packets (0: 32); null for any other name.
ControllerPtr NewController(std::string_view name, ByteCount p, ByteCount w, std::string_view bbrProfile);

}  // namespace ostrel::transport::quic::congestion
