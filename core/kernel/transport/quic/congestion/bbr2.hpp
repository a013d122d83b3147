// BBR version 2 sender with its three profiles: loss-based startup exit,
// overshoot detection and the acknowledgement-height allowance.
#pragma once

#include <string>

#include "core/kernel/transport/quic/congestion/bbr2_sampler.hpp"

namespace ostrel::transport::quic::congestion {

// Holds the controller's state between events. The public accessors return stored values, while
// GetCongestionWindow and PacingRate apply the mode, recovery or startup fallback, so senders
// should use those two.
class Bbr2Sender final : public Controller {
 public:
  Bbr2Sender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
             std::string profile);

  // Only the pointer is kept, so the statistics must outlive their use here. Null is allowed:
  // GetMinRtt and CalculatePacingRate test for it.
  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  // Ignores the count passed in; here bytesInFlight_ changes only in OnPacketSent and
  // OnCongestionEventEx.
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Ready(now); }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes, bool ackEliciting) override;
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  // The last element of each list is read as its newest packet, so both must be in ascending
  // packet order. Either may be empty; rounds advance only when something was acknowledged.
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  bool InRecovery() const override { return recovery_.In(); }
  bool InSlowStart() const override { return mode_ == BbrMode::Startup; }

  // In bits per second, while BandwidthForPacer gives bytes per second with a lower limit.
  Bandwidth PacingRate() const;
  std::int64_t BandwidthForPacer() const;
  Bandwidth BandwidthEstimate() const { return maxBandwidth_.GetBest(); }

  BbrMode mode() const { return mode_; }
  RecoveryState recoveryState() const { return recovery_.state; }
  const std::string& profile() const { return profile_; }
  double highGain() const { return highGain_; }
  double highCwndGain() const { return highCwndGain_; }
  double drainGain() const { return drainGain_; }
  double congestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  std::uint64_t numStartupRtts() const { return numStartupRtts_; }
  bool isAtFullBandwidth() const { return isAtFullBandwidth_; }
  ByteCount congestionWindow() const { return congestionWindow_; }
  ByteCount recoveryWindow() const { return recovery_.window; }
  ByteCount initialCongestionWindow() const { return initialCongestionWindow_; }
  ByteCount minCongestionWindow() const { return minCongestionWindow_; }
  ByteCount maxCongestionWindow() const { return maxCongestionWindow_; }
  double pacingGain() const { return pacingGain_; }
  // Returned by mutable reference, so a caller can change the state that later estimates depend
  // on.
  Bbr2Sampler& sampler() { return sampler_; }
  bool detectOvershooting() const { return detectOvershooting_; }

 private:
  void ApplyProfile();
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  void EnterStartupMode();
  void EnterProbeBandwidthMode(Time now);
  void UpdateGainCyclePhase(Time now, ByteCount priorInFlight, bool losses);
  void CheckIfFullBandwidthReached(const SendTimeState& last);
  void MaybeEnterOrExitProbeRtt(Time now, bool roundStart, bool expired);
  void CalculatePacingRate(ByteCount bytesLost);
  void CalculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked);
  // What the window holds beyond the BDP so that pacing, not ACKs, clocks
  // the sends.
  ByteCount QuantizationBudget() const;

  // Points back at the sender that owns the pacer, so the sender must stay at its address while
  // the pacer is in use.
  struct Rate {
    const Bbr2Sender* s;
    std::int64_t operator()() const { return s->BandwidthForPacer(); }
  };

  const RttStats* rttStats_ = nullptr;
  // Members are built in declaration order, so the window fields below are still unset when the
  // pacer is built; its rate functor is meant for use after construction.
  Pacer<Rate> pacer_;
  BbrMode mode_ = BbrMode::Startup;
  Bbr2Sampler sampler_{10};
  std::uint64_t roundTripCount_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  PacketNumber currentRoundTripEnd_ = kInvalidPacketNumber;
  std::uint64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  // The length of 10 counts rounds, not time, because Update receives roundTripCount_. A bandwidth
  // peak therefore fades after about ten rounds, however long they last.
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, true> maxBandwidth_{10};
  // Zero means no sample yet, which makes the first RTT accepted whatever its size.
  Duration minRtt_ = 0;
  Time minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  ByteCount minCongestionWindow_;
  std::string profile_;
  double highGain_ = 2.885, highCwndGain_ = 2.0, drainGain_ = 1 / 2.885;
  // Zero means not yet calculated; PacingRate then derives a rate from the initial window.
  Bandwidth pacingRate_ = 0;
  // The first two are overwritten by EnterStartupMode before the constructor returns.
  double pacingGain_ = 1, congestionWindowGain_ = 1, congestionWindowGainConstant_ = 2.0;
  std::uint64_t numStartupRtts_ = 3;
  // Index into the eight pacing gains, kept in 0 to 7 by the modulo. With drainToTarget_ it can be
  // one phase ahead of pacingGain_.
  int cycleCurrentOffset_ = 0;
  Time lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  std::uint64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  Time exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  // Once true it stays true, unlike lastSampleIsAppLimited_, which follows the latest valid
  // sample.
  bool hasNoAppLimitedSample_ = false;
  Recovery recovery_;
  bool enableAckAggregationDuringStartup_ = false, expireAckAggregationInStartup_ = false, drainToTarget_ = false,
       detectOvershooting_ = false;
  ByteCount bytesLostWhileDetectingOvershooting_ = 0;
  std::uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  // Sets the floor below which the overshoot cut cannot push the rate: this many bytes per minimum
  // RTT. It starts as the initial window and scales with the datagram size.
  ByteCount cwndToCalculateMinPacingRate_;
  ByteCount maxCongestionWindowWithNetworkParametersAdjusted_;
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
};

}  // namespace ostrel::transport::quic::congestion
