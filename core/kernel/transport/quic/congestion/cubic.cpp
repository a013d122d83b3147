/*
 * Grows and cuts a congestion window, by the cubic curve or, when reno_ is set, by counting
 * acknowledged packets. Sends record the largest packet number; acknowledgements first advance the
 * largest acknowledged one, do nothing more during recovery, and otherwise grow the window if it
 * was the limit. A loss cuts the window once for the packets already sent, and hybrid slow start
 * can end the fast phase earlier when round trips lengthen. Cubic holds the curve's state between
 * acknowledgements, with a zero epoch_ meaning that the next one starts a new curve.
 */
#include "core/kernel/transport/quic/congestion/cubic.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::transport::quic::congestion {
namespace {
constexpr ByteCount kCubicDatagram = 1280;
constexpr int kCubeScale = 40;
constexpr std::int64_t kCubeCongestionWindowScale = 410;
// The inverse of the scaling in CongestionWindowAfterAck: it turns a distance in bytes into a
// cubed time in units of 1/1024 s.
constexpr std::uint64_t kCubeFactor = (1ull << kCubeScale) / kCubeCongestionWindowScale / kCubicDatagram;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr double kRenoBeta = 0.7;
constexpr std::int64_t kHybridLowWindow = 16;
constexpr std::uint32_t kHybridMinSamples = 8;
constexpr int kHybridDelayFactorExp = 3;
constexpr std::int64_t kHybridDelayMinUs = 4000;
constexpr std::int64_t kHybridDelayMaxUs = 16000;

// Treats the sender as n connections of which one backs off: 0.7 for one, 0.85 for two.
float Beta(int n) { return (static_cast<float>(n) - 1 + kBeta) / static_cast<float>(n); }
float BetaLastMax(int n) { return (static_cast<float>(n) - 1 + kBetaLastMax) / static_cast<float>(n); }
float Alpha(int n) {
  float b = Beta(n);
  return 3 * static_cast<float>(n) * static_cast<float>(n) * (1 - b) / (1 + b);
}
}  // namespace

// Bits become bytes, then a quarter is added so that pacing does not hold the window back:
// 8,000,000 bit/s gives 1,250,000 bytes/s.
std::int64_t TuicPacerRate(Bandwidth estimate) {
  if (estimate == kInfiniteBandwidth) return std::numeric_limits<std::int64_t>::max();
  std::uint64_t r = estimate / 8 * 5 / 4;
  return r > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(r);
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRtt, Duration minRtt, ByteCount windowPackets) {
  if (!started_) {
    endPacketNumber_ = lastSentPacketNumber_;
    currentMinRtt_ = 0;
    rttSampleCount_ = 0;
    started_ = true;
  }
  if (hystartFound_) return true;
  ++rttSampleCount_;
  // Only the first eight samples of a round count, and their minimum filters out single delayed
  // ones.
  if (rttSampleCount_ <= kHybridMinSamples && (currentMinRtt_ == 0 || currentMinRtt_ > latestRtt))
    currentMinRtt_ = latestRtt;
  if (rttSampleCount_ == kHybridMinSamples) {
    // An eighth of the minimum round trip, held within 4 to 16 ms. At 100 ms the limit is 112.5
    // ms; at 20 ms the eighth would be 2.5 ms, so the limit is 24 ms.
    std::int64_t thresholdUs = (minRtt / 1000) >> kHybridDelayFactorExp;
    thresholdUs = std::clamp(thresholdUs, kHybridDelayMinUs, kHybridDelayMaxUs);
    if (currentMinRtt_ > minRtt + thresholdUs * 1000) hystartFound_ = true;
  }
  return windowPackets >= kHybridLowWindow && hystartFound_;
}

void Cubic::Reset() {
  *this = Cubic{};
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount window) {
  // A loss before the old maximum was regained suggests less room, so the remembered maximum drops
  // below the current window. With one connection, a maximum of 100,000 and a window of 80,000, it
  // becomes about 68,000 and the returned window about 56,000.
  if (window + kCubicDatagram < lastMaxCongestionWindow_)
    lastMaxCongestionWindow_ = static_cast<ByteCount>(BetaLastMax(numConnections_) * static_cast<float>(window));
  else
    lastMaxCongestionWindow_ = window;
  epoch_ = 0;
  return static_cast<ByteCount>(static_cast<float>(window) * Beta(numConnections_));
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount window, Duration minRtt, Time eventTime) {
  ackedBytesCount_ += acked;
  if (epoch_ == 0) {
    epoch_ = eventTime;
    ackedBytesCount_ = acked;
    estimatedTcpCongestionWindow_ = window;
    if (lastMaxCongestionWindow_ <= window) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = window;
    } else {
      // The time the curve needs to climb back to the old maximum. A gap of 100,000 bytes gives
      // 5939 units, about 5.8 s.
      timeToOriginPoint_ = static_cast<std::uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor * static_cast<std::uint64_t>(lastMaxCongestionWindow_ - window))));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  // Adding minRtt aims one round trip ahead. The shift and division turn microseconds into 1/1024
  // s, so 500 ms become 512.
  std::int64_t elapsed = (((eventTime + minRtt - epoch_) / 1000) << 10) / 1'000'000;
  std::int64_t offset = static_cast<std::int64_t>(timeToOriginPoint_) - elapsed;
  // The cube is unsigned, so the distance loses its sign here and the comparison below decides
  // whether delta is added or subtracted.
  if (offset < 0) offset = -offset;
  UInt128 cube = static_cast<UInt128>(offset) * offset * offset;
  ByteCount delta = static_cast<ByteCount>((cube * (kCubeCongestionWindowScale * kCubicDatagram)) >> kCubeScale);
  ByteCount target = elapsed > static_cast<std::int64_t>(timeToOriginPoint_) ? originPointCongestionWindow_ + delta
                                                                               : originPointCongestionWindow_ - delta;
  // Limits the growth to half the bytes acknowledged, however steep the curve is.
  target = std::min(target, window + ackedBytesCount_ / 2);
  estimatedTcpCongestionWindow_ += static_cast<ByteCount>(
      static_cast<float>(ackedBytesCount_) * Alpha(numConnections_) * static_cast<float>(kCubicDatagram) /
      static_cast<float>(estimatedTcpCongestionWindow_));
  ackedBytesCount_ = 0;
  lastTargetCongestionWindow_ = target;
  // The window does not fall below what a Reno-style sender is estimated to have reached.
  return std::max(target, estimatedTcpCongestionWindow_);
}

CubicSender::CubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                         ByteCount initialMaxCongestionWindow)
    : reno_(reno),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      initialMaxCongestionWindow_(initialMaxCongestionWindow),
      maxDatagramSize_(maxDatagramSize),
      pacer_(kTuicPacer, 1252, Rate{this}) {}

std::int64_t CubicSender::PacerRate() const { return TuicPacerRate(BandwidthEstimate()); }

void CubicSender::OnPacketSent(Time sentTime, ByteCount, PacketNumber pn, ByteCount bytes, bool ackEliciting) {
  // ACKs alone are not paced: a receiver sends many, and they would hold
  // back its window updates.
  if (ackEliciting) pacer_.SentPacket(sentTime, bytes);
  if (!ackEliciting) return;
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
}

// Recovery lasts until a packet sent after the last cut is acknowledged.
bool CubicSender::InRecovery() const {
  return largestAckedPacketNumber_ != kInvalidPacketNumber && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rttStats_) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->latest, rttStats_->min, congestionWindow_ / maxDatagramSize_))
    slowStartThreshold_ = congestionWindow_;
}

void CubicSender::OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) {
  // Must come before the recovery test, which reads it; otherwise the acknowledgement that ends
  // recovery would still be ignored.
  largestAckedPacketNumber_ = std::max(pn, largestAckedPacketNumber_);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart() && hybridSlowStart_.IsEndOfRound(pn)) hybridSlowStart_.Restart();
}

// An unfilled window has not been tested by the path and must not grow. With a window of 20,000
// and datagrams of 1280, at least 16,160 bytes in flight count as filling it; in slow start, more
// than 10,000 do.
bool CubicSender::IsCwndLimited(ByteCount bytesInFlight) const {
  if (bytesInFlight >= congestionWindow_) return true;
  ByteCount available = congestionWindow_ - bytesInFlight;
  bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
  return slowStartLimited || available <= 3 * maxDatagramSize_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) {
  if (!IsCwndLimited(priorInFlight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    ++numAckedPackets_;
    // One datagram per window's worth of acknowledged packets: ten acknowledgements at a window of
    // ten datagrams.
    if (numAckedPackets_ >= static_cast<std::uint64_t>(congestionWindow_ / maxDatagramSize_)) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  Duration minRtt = rttStats_ ? rttStats_->min : 0;
  congestionWindow_ =
      std::min(MaxCongestionWindow(), cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRtt, eventTime));
}

void CubicSender::OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) {
  // Losses among packets sent before the last cut belong to the same episode and do not cut again.
  if (pn <= largestSentAtLastCutback_) return;
  lastCutbackExitedSlowstart_ = InSlowStart();
  if (reno_)
    congestionWindow_ = static_cast<ByteCount>(static_cast<double>(congestionWindow_) * kRenoBeta);
  else
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  congestionWindow_ = std::max(congestionWindow_, MinCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) DecreasedDatagramSize(maxDatagramSize_, size);
  // Taken before the size changes, so that a window resting at the minimum follows it to its new
  // value.
  bool atMin = congestionWindow_ == MinCongestionWindow();
  maxDatagramSize_ = size;
  if (atMin) congestionWindow_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace ostrel::transport::quic::congestion
