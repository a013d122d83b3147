#include "core/kernel/transport/quic/congestion/brutal.hpp"

#include <algorithm>

namespace ostrel::transport::quic::congestion {
namespace {
constexpr int kSlots = 5;
constexpr std::uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowFactor = 1.5;
constexpr ByteCount kWindowWithoutRtt = 10240;
}  // namespace

BrutalSender::BrutalSender(std::uint64_t bps) : bps_(bps), pacer_(kHysteriaPacer, 1252, Rate{this}, 12520) {}

ByteCount BrutalSender::GetCongestionWindow() {
  Duration rtt = rttStats_ ? std::max(rttStats_->latest, rttStats_->smoothed) : 0;
  if (rtt <= 0) return kWindowWithoutRtt;
  double seconds = static_cast<double>(rtt / kSecond) + static_cast<double>(rtt % kSecond) / 1e9;
  auto w = static_cast<ByteCount>(seconds * static_cast<double>(bps_) * kWindowFactor / ackRate_);
  // On a path of a few hundred microseconds the window would be a handful
  // of packets, so sending would go by ACKs, a wake-up on both ends for
  // every two packets, instead of by the pacer: the window holds at least
  // one burst of the pacer.
  if (bps_ > 0) w = std::max(w, pacer_.MaxBurstSize());
  return w;
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time eventTime, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  std::int64_t t = eventTime / kSecond;
  PktInfo& slot = slots_[t % kSlots];
  if (slot.timestamp == t) {
    slot.ackCount += acked.size();
    slot.lossCount += lost.size();
  } else {
    slot = {t, acked.size(), lost.size()};
  }
  UpdateAckRate(t);
}

void BrutalSender::UpdateAckRate(std::int64_t t) {
  std::uint64_t ack = 0, loss = 0;
  for (const auto& s : slots_) {
    if (s.timestamp < t - kSlots) continue;
    ack += s.ackCount;
    loss += s.lossCount;
  }
  if (ack + loss < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  ackRate_ = std::max(static_cast<double>(ack) / static_cast<double>(ack + loss), kMinAckRate);
}

}  // namespace ostrel::transport::quic::congestion
