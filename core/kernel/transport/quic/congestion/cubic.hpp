// The loss-based sender: CUBIC growth, or NewReno growth with `reno`, with
// hybrid slow start and the TUIC pacer.
#pragma once

#include <cstdint>
#include <functional>

#include "core/kernel/transport/quic/congestion/controller.hpp"

namespace ostrel::transport::quic::congestion {

// Tracks slow start in rounds of packet numbers. OnPacketSent remembers the newest number sent,
// and a round counts as over once an ack passes endPacketNumber_: with an end of 20, an ack of 20
// is still inside and 21 is past it.
class HybridSlowStart {
 public:
  bool ShouldExitSlowStart(Duration latestRtt, Duration minRtt, ByteCount windowPackets);
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber_ = pn; }
  bool IsEndOfRound(PacketNumber acked) const { return endPacketNumber_ < acked; }
  // Clears the started flag alone; the round's end, the RTT samples and hystartFound_ keep their
  // values.
  void Restart() { started_ = false; }
  bool started() const { return started_; }
  bool hystartFound() const { return hystartFound_; }

 private:
  PacketNumber endPacketNumber_ = 0;
  PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  Duration currentMinRtt_ = 0;
  std::uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

class Cubic {
 public:
  void Reset();
  // Zeroes the epoch but keeps lastMaxCongestionWindow_, so the memory of the last peak survives
  // an idle application.
  void OnApplicationLimited() { epoch_ = 0; }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount window);
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount window, Duration minRtt, Time eventTime);
  ByteCount lastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }

 private:
  int numConnections_ = 1;
  Time epoch_ = 0;
  ByteCount lastMaxCongestionWindow_ = 0;
  ByteCount ackedBytesCount_ = 0;
  ByteCount estimatedTcpCongestionWindow_ = 0;
  ByteCount originPointCongestionWindow_ = 0;
  std::uint32_t timeToOriginPoint_ = 0;
  ByteCount lastTargetCongestionWindow_ = 0;
};

// Joins window and pacing: CanSend compares bytes in flight with the window, while HasPacingBudget
// and TimeUntilSend ask the pacer. The pacer takes its rate from this same object through Rate.
class CubicSender final : public Controller {
 public:
  CubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
              ByteCount initialMaxCongestionWindow);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  // Asks for a full datagram's budget, so a smaller remainder does not release a short packet.
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  // The test is strict but ignores the next packet's size: with a window of 40960, 40959 bytes in
  // flight still allow one more packet.
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < congestionWindow_; }
  ByteCount GetCongestionWindow() override { return congestionWindow_; }
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool ackEliciting) override;
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) override;
  void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) override;
  // Empty because this sender works from the per-packet calls OnPacketAcked and OnCongestionEvent.
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }

  Bandwidth BandwidthEstimate() const { return WindowBandwidth(congestionWindow_, rttStats_); }
  ByteCount slowStartThreshold() const { return slowStartThreshold_; }
  const Cubic& cubic() const { return cubic_; }
  const HybridSlowStart& hybridSlowStart() const { return hybridSlowStart_; }
  std::int64_t PacerRate() const;

 private:
  void MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime);
  bool IsCwndLimited(ByteCount bytesInFlight) const;
  // Both bounds follow the current datagram size: at 1280 bytes they are 25,600,000 and 2560.
  ByteCount MaxCongestionWindow() const { return 20'000 * maxDatagramSize_; }
  ByteCount MinCongestionWindow() const { return 2 * maxDatagramSize_; }

  // Holds a plain pointer to the sender, so the sender must stay at its address while the pacer
  // uses it; a copied or moved sender would leave the pacer reading the old one.
  struct Rate {
    const CubicSender* s;
    std::int64_t operator()() const { return s->PacerRate(); }
  };

  HybridSlowStart hybridSlowStart_;
  // Borrowed, and null until SetRTTStatsProvider is called; the statistics must outlive their use
  // here.
  const RttStats* rttStats_ = nullptr;
  Cubic cubic_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = kInvalidPacketNumber;
  bool lastCutbackExitedSlowstart_ = false;
  // Declared before initialCongestionWindow_ and so initialized first; its initializer must not
  // read that member.
  ByteCount congestionWindow_;
  // Practically unlimited, so a new sender begins in slow start.
  ByteCount slowStartThreshold_ = (1ll << 62) - 1;
  std::uint64_t numAckedPackets_ = 0;
  ByteCount initialCongestionWindow_;
  ByteCount initialMaxCongestionWindow_;
  ByteCount maxDatagramSize_;
  Pacer<Rate> pacer_;
};

// The TUIC pacer's rate from a sender's estimate: bits ÷ 8 × 5 ÷ 4, the
// unbounded estimate taken as no pacing.
std::int64_t TuicPacerRate(Bandwidth estimate);

}  // namespace ostrel::transport::quic::congestion
