/*
 * Turns a configuration name into a congestion controller with its windows converted from packets
 * to bytes. The CUBIC and NewReno branch ignores w and starts from 32 packets.
 */
#include "core/kernel/transport/quic/congestion/select.hpp"

#include <string>

#include "core/kernel/transport/quic/congestion/bbr.hpp"
#include "core/kernel/transport/quic/congestion/bbr2.hpp"
#include "core/kernel/transport/quic/congestion/cubic.hpp"

namespace ostrel::transport::quic::congestion {

ControllerPtr NewController(std::string_view name, ByteCount p, ByteCount w, std::string_view bbrProfile) {
  if (w == 0) w = 32;
  if (name == "cubic" || name == "new_reno")
    return std::make_unique<CubicSender>(name == "new_reno", p, 32 * p, 20'000 * p);
  if (name == "bbr" || name == "bbr_ostrel_v2")
    return std::make_unique<Bbr2Sender>(p, w * p, 20'000 * p, std::string(bbrProfile));
  // Sized by a fixed 1280 bytes rather than p: w = 32 gives 40960 bytes whatever the packet size.
  if (name == "bbr_ostrel_v1") return std::make_unique<BbrSender>(p, w * 1280, 10'000 * 1280);
  return nullptr;
}

}  // namespace ostrel::transport::quic::congestion
