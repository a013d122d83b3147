// BBR version 1 sender: STARTUP, DRAIN, PROBE_BW and PROBE_RTT with
// packet-conservation recovery; its estimate is window ÷ smoothed RTT.
#pragma once

#include <unordered_map>

#include "core/kernel/transport/quic/congestion/controller.hpp"
#include "core/kernel/transport/quic/congestion/windowed_filter.hpp"

namespace ostrel::transport::quic::congestion {

// Both senders share these modes. Bbr2Sender goes from Startup to Drain to ProbeBw, can enter
// ProbeRtt from any of them, and leaves it for ProbeBw, or for Startup if full bandwidth was not
// yet reached.
enum class BbrMode : std::uint8_t { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };
enum class RecoveryState : std::uint8_t { NotInRecovery = 0, Conservation = 1, Growth = 2 };

// The packet-conservation recovery that both BBR senders run beside their
// modes.
struct Recovery {
  RecoveryState state = RecoveryState::NotInRecovery;
  PacketNumber endAt = 0;
  // Counts only while In() is true: Bbr2Sender::GetCongestionWindow then takes the smaller of this
  // and the main window.
  ByteCount window = 0;
  bool In() const { return state != RecoveryState::NotInRecovery; }
  // For an event that acknowledged packets up to `last`.
  void Update(bool losses, bool roundStart, PacketNumber last, PacketNumber lastSent, PacketNumber& roundEnd);
  // The window after an event, in recovery only.
  void Resize(ByteCount bytesInFlight, ByteCount acked, ByteCount lost, ByteCount maxDatagramSize, ByteCount minWindow);
};

// Readers test isValid first: Bbr2Sender takes isAppLimited and bytesInFlight only from a valid
// snapshot, since the zeros of a default one are not measurements.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
  ByteCount bytesInFlight = 0;  // the BBRv2 sampler fills it
};

// The per-packet delivery-rate sampler of the BBRv1 sender.
class BandwidthSampler {
 public:
  struct Sample {
    Bandwidth bandwidth = 0;
    // The maximum loses every "smaller than" test, so a sample without an RTT cannot lower a
    // minimum.
    Duration rtt = std::numeric_limits<Duration>::max();
    SendTimeState stateAtSend;
  };
  void OnPacketSent(Time sentTime, PacketNumber pn, ByteCount bytes, ByteCount bytesInFlight, bool ackEliciting);
  Sample OnPacketAcked(Time ackTime, PacketNumber pn);
  SendTimeState OnCongestionEvent(PacketNumber pn);
  // The newest packet sent so far becomes the end marker, and a repeated call moves it forward:
  // called after packet 40 and again after packet 55, it leaves the marker at 55.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
  }
  bool isAppLimited() const { return isAppLimited_; }
  ByteCount totalBytesAcked() const { return totalBytesAcked_; }
  ByteCount totalBytesLost() const { return totalBytesLost_; }
  std::size_t tracked() const { return states_.size(); }

 private:
  // Kept per packet number in states_. Three of the fields mirror the sampler's running values of
  // the same names, so that an ACK can be measured against values kept with its own packet.
  struct State {
    Time sendTime = 0;
    ByteCount size = 0;
    ByteCount totalBytesSentAtLastAckedPacket = 0;
    Time lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
    SendTimeState sendTimeState;
  };
  ByteCount totalBytesSent_ = 0, totalBytesAcked_ = 0, totalBytesLost_ = 0, totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_ = 0, lastAckedPacketAckTime_ = 0;
  PacketNumber lastSendPacket_ = 0;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = 0;
  std::unordered_map<PacketNumber, State> states_;
};

class BbrSender final : public Controller {
 public:
  BbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  // This query also changes state: like CanSend, it stores the caller's count in bytesInFlight_.
  Time TimeUntilSend(ByteCount bytesInFlight) override {
    bytesInFlight_ = bytesInFlight;
    return pacer_.TimeUntilSend();
  }
  bool HasPacingBudget(Time now) override { return pacer_.Ready(now); }
  // The comparison is strict and ignores the size of the next packet. With a window of 12000
  // bytes, 11999 in flight still allows a send and 12000 does not, so the window can be passed by
  // almost one packet.
  bool CanSend(ByteCount bytesInFlight) override {
    bytesInFlight_ = bytesInFlight;
    return bytesInFlight < GetCongestionWindow();
  }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes, bool ackEliciting) override;
  void MaybeExitSlowStart() override {}
  // The per-packet callbacks do nothing. Acknowledged and lost packets must arrive together
  // through OnCongestionEventEx, or the sender gets no feedback.
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  bool InRecovery() const override { return recovery_.In(); }
  bool InSlowStart() const override { return mode_ == BbrMode::Startup; }

  Bandwidth BandwidthEstimate() const;
  BbrMode mode() const { return mode_; }
  RecoveryState recoveryState() const { return recovery_.state; }
  ByteCount congestionWindow() const { return congestionWindow_; }
  ByteCount recoveryWindow() const { return recovery_.window; }
  PacketNumber endRecoveryAt() const { return recovery_.endAt; }
  std::uint64_t roundTripCount() const { return roundTripCount_; }
  bool isAtFullBandwidth() const { return isAtFullBandwidth_; }
  Duration minRtt() const { return minRtt_; }
  // Computed from maxDatagramSize_ at each call, so it follows a size change by itself: 1200-byte
  // datagrams give 4800 here and 12000000 for the maximum. Bbr2Sender stores its limits instead
  // and has to rescale them.
  ByteCount MinCongestionWindow() const { return 4 * maxDatagramSize_; }
  ByteCount MaxCongestionWindow() const { return 10'000 * maxDatagramSize_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  std::int64_t PacerRate() const;

 private:
  ByteCount CurrentWindow() const;
  // A minRtt_ of zero means no measurement yet, and 100 ms takes its place. The public minRtt()
  // returns the raw zero, so calculations belong with this one.
  Duration GetMinRtt() const { return minRtt_ ? minRtt_ : 100 * kMillisecond; }
  ByteCount GetTargetCongestionWindow(double gain) const;
  bool UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked);
  ByteCount UpdateAckAggregationBytes(Time ackTime, ByteCount newlyAcked);
  void CheckIfFullBandwidthReached();
  void MaybeEnterOrExitProbeRtt(Time now, bool roundStart, bool minRttExpired);

  // Lets the pacer ask for the rate when it needs it, so a new estimate applies without being
  // pushed to the pacer.
  struct Rate {
    const BbrSender* s;
    std::int64_t operator()() const { return s->PacerRate(); }
  };

  BbrMode mode_ = BbrMode::Startup;
  const RttStats* rttStats_ = nullptr;
  ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  std::uint64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = 0;
  PacketNumber currentRoundTripEnd_ = 0;
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, false> maxBandwidth_{10};
  WindowedFilter<ByteCount, MaxFilter<ByteCount>, false> maxAckHeight_{10};
  Time aggregationEpochStartTime_ = 0;
  ByteCount aggregationEpochBytes_ = 0;
  Duration minRtt_ = 0;
  Time minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  double highCwndGain_ = 2.77;
  // Equals highCwndGain_ because mode_ begins as Startup; the two initial values have to stay in
  // step.
  double congestionWindowGain_ = 2.77;
  double congestionWindowGainConst_ = 2.0;
  std::uint64_t numStartupRtts_ = 3;
  bool isAtFullBandwidth_ = false;
  std::uint64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  Time exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  Recovery recovery_;
  ByteCount maxDatagramSize_;
  Pacer<Rate> pacer_;
};

}  // namespace ostrel::transport::quic::congestion
