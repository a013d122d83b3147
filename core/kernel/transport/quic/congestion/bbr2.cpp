/*
 * Turns each batch of acknowledged and lost packets into a pacing rate and a congestion window.
 * OnPacketSent feeds the pacer and the sampler; OnCongestionEventEx then advances the round count,
 * takes bandwidth and minimum RTT from the sampler, moves the mode, and only after that computes
 * rate and window, because both use the gains the mode has just set. The highest recent bandwidth
 * times the minimum RTT gives the target that the mode changes and the window rest on. Once
 * isAtFullBandwidth_ is set it stays set, and it divides startup behaviour from everything later.
 */
#include "core/kernel/transport/quic/congestion/bbr2.hpp"

#include <algorithm>
#include <random>

namespace ostrel::transport::quic::congestion {
namespace {
// One probing phase, one that drains the queue the probe built, then six at the estimate. The
// gains average exactly 1, so a full cycle sends at the estimated bandwidth.
constexpr double kPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kStartupGrowthTarget = 1.25;
constexpr std::uint64_t kStartupFullLossCount = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr Duration kMinRttExpiry = 10 * kSecond;
constexpr Duration kProbeRttTime = 200 * kMillisecond;
constexpr ByteCount kProbeRttMargin = 1452;
constexpr Duration kDefaultRtt = 100 * kMillisecond;
// In bytes per second, the unit BandwidthForPacer returns, not the bits per second of Bandwidth.
constexpr std::int64_t kMinPacerRate = 65536;
// The pacer's shortest wait, and how many of its steps the window covers.
constexpr Duration kPacingStep = kMillisecond;
constexpr ByteCount kPacingSteps = 2;

// Gives bits per second from bytes and nanoseconds: 12000 bytes over 100 ms is 120000 bytes per
// second, so 960000. A duration of zero or less gives 0, which also avoids the division.
Bandwidth RateFrom(ByteCount bytes, Duration d) {
  if (d <= 0) return 0;
  return static_cast<std::uint64_t>(bytes) * 1'000'000'000ull / static_cast<std::uint64_t>(d) * 8;
}

std::uint64_t FastRandom(std::uint64_t bound) {
  // One generator per thread, seeded on first use, so senders on different threads need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() % bound;
}

// Multiplies before dividing to keep precision: 38400 bytes at 1200-byte datagrams become 44800 at
// 1400. The old size must not be zero.
ByteCount Scale(ByteCount v, ByteCount newSize, ByteCount oldSize) {
  return static_cast<ByteCount>(static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(newSize) /
                                static_cast<std::uint64_t>(oldSize));
}
}  // namespace

Bbr2Sender::Bbr2Sender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
                       std::string profile)
    : pacer_(kBbr2Pacer, 1280, Rate{this}, 12800),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(4 * maxDatagramSize),
      profile_(std::move(profile)),
      recovery_{RecoveryState::NotInRecovery, kInvalidPacketNumber, maxCongestionWindow},
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxCongestionWindowWithNetworkParametersAdjusted_(maxCongestionWindow),
      maxDatagramSize_(maxDatagramSize) {
  // The profile comes first because EnterStartupMode copies highGain_ and highCwndGain_ into the
  // active gains.
  ApplyProfile();
  EnterStartupMode();
}

// A name other than the two tested here silently selects the default gains.
void Bbr2Sender::ApplyProfile() {
  if (profile_ == "conservative") {
    highGain_ = 2.25;
    highCwndGain_ = 1.75;
    congestionWindowGainConstant_ = 1.75;
    numStartupRtts_ = 2;
    drainToTarget_ = true;
    detectOvershooting_ = true;
    // While all samples are application limited, overshoot then counts only once losses exceed the
    // whole initial window; a multiplier of 2 would act at half of it.
    bytesLostMultiplierWhileDetectingOvershooting_ = 1;
    sampler_.EnableOverestimateAvoidance();
    sampler_.SetReduceExtraAckedOnBandwidthIncrease(true);
  } else if (profile_ == "aggressive") {
    highGain_ = 3.0;
    highCwndGain_ = 2.25;
    congestionWindowGainConstant_ = 2.5;
    numStartupRtts_ = 4;
    enableAckAggregationDuringStartup_ = true;
    expireAckAggregationInStartup_ = true;
  } else {
    highGain_ = 2.885;
    highCwndGain_ = 2.0;
    congestionWindowGainConstant_ = 2.0;
    numStartupRtts_ = 3;
  }
  // Set after the branches so that it follows the chosen gain. Drain paces at the inverse of
  // startup, about 0.35 for 2.885 and 0.44 for 2.25, to empty the queue that startup built.
  drainGain_ = 1 / highGain_;
}

void Bbr2Sender::EnterStartupMode() {
  mode_ = BbrMode::Startup;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

// Prefers the sender's own minimum, then the connection's, then 100 ms. The result is not zero,
// which PacingRate relies on when it divides by it.
Duration Bbr2Sender::GetMinRtt() const {
  if (minRtt_) return minRtt_;
  if (rttStats_ && rttStats_->min) return rttStats_->min;
  return kDefaultRtt;
}

// Bits per second times nanoseconds can pass 64 bits, hence the wider product. At 10 Mbit/s and 40
// ms the BDP is 50000 bytes, and a gain of 2 gives 100000. Without an estimate the initial window
// stands in for the BDP. There is a floor but no upper limit; CalculateCongestionWindow applies
// that.
ByteCount Bbr2Sender::GetTargetCongestionWindow(double gain) const {
  ByteCount bdp = static_cast<ByteCount>(static_cast<UInt128>(GetMinRtt()) * BandwidthEstimate() / 8 / 1'000'000'000);
  ByteCount target = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (bdp == 0) target = static_cast<ByteCount>(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(target, minCongestionWindow_);
}

ByteCount Bbr2Sender::GetCongestionWindow() {
  // congestionWindow_ itself is left alone during ProbeRtt, so the earlier window is back as soon
  // as the mode ends.
  if (mode_ == BbrMode::ProbeRtt) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recovery_.window);
  return congestionWindow_;
}

// Until CalculatePacingRate has set a rate, this spreads the initial window over the minimum RTT,
// times the startup gain: 12000 bytes, 100 ms and 2.885 give about 2.77 Mbit/s.
Bandwidth Bbr2Sender::PacingRate() const {
  if (pacingRate_) return pacingRate_;
  return static_cast<Bandwidth>(
      highGain_ * static_cast<double>(static_cast<std::uint64_t>(initialCongestionWindow_) * 1'000'000'000ull /
                                      static_cast<std::uint64_t>(GetMinRtt()) * 8));
}

std::int64_t Bbr2Sender::BandwidthForPacer() const {
  double r = static_cast<double>(PacingRate()) * 0.125;
  // Converting a double beyond the int64 range is undefined, so the value is capped just below
  // 2^63.
  std::int64_t v = r >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
  return std::max(v, kMinPacerRate);
}

void Bbr2Sender::OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                              bool ackEliciting) {
  // ACKs alone are not paced: a receiver sends many, and they would hold
  // back its window updates.
  if (ackEliciting) pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = pn;
  bytesInFlight_ = bytesInFlight;
  // Sending into an empty pipe ends an idle period. The minimum RTT may have expired only because
  // nothing was sent, so the next event skips entering ProbeRtt.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, pn, bytes, bytesInFlight, ackEliciting);
}

void Bbr2Sender::OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                     std::span<const LostPacketInfo> lost) {
  // Totals taken before the sampler runs; the differences afterwards are what this event
  // acknowledged and lost.
  ByteCount ackedBefore = sampler_.TotalBytesAcked(), lostBefore = sampler_.TotalBytesLost();
  // Less than one BDP in flight means the path was not filled, so the sampler is told before it
  // takes this event's samples.
  if (priorInFlight < GetTargetCongestionWindow(1)) sampler_.OnAppLimited();
  ByteCount flight = priorInFlight;
  for (const auto& a : acked) flight -= a.bytesAcked;
  for (const auto& l : lost) flight -= l.bytesLost;
  bytesInFlight_ = flight;
  bool roundStart = false;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packetNumber;
    // A round ends when a packet sent after its start is acknowledged. If packet 20 was the last
    // one sent when the round began, an ACK up to 20 stays in it and one for 21 opens the next.
    if (currentRoundTripEnd_ == kInvalidPacketNumber || last > currentRoundTripEnd_) {
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSentPacket_;
      roundStart = true;
    }
    // Before full bandwidth, losses do not start recovery; they count towards leaving startup
    // instead. The round end goes in by reference, so Update can move it.
    if (isAtFullBandwidth_) recovery_.Update(!lost.empty(), roundStart, last, lastSentPacket_, currentRoundTripEnd_);
  }
  CongestionEventSample sample =
      sampler_.OnCongestionEvent(eventTime, acked, lost, BandwidthEstimate(), kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  // An application-limited sample can understate the path, so it is used only when it would raise
  // the estimate.
  if (sampler_.TotalBytesAcked() != ackedBefore &&
      (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > BandwidthEstimate()))
    maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  bool expired = false;
  if (sample.sampleRtt != std::numeric_limits<Duration>::max()) {
    // An expired minimum is replaced even by a larger RTT, and the flag also triggers ProbeRtt
    // below. A sample equal to the minimum does not renew the timestamp.
    expired = minRtt_ != 0 && eventTime > minRttTimestamp_ + kMinRttExpiry;
    if (expired || sample.sampleRtt < minRtt_ || minRtt_ == 0) {
      minRtt_ = sample.sampleRtt;
      minRttTimestamp_ = eventTime;
    }
  }
  ByteCount bytesLost = sampler_.TotalBytesLost() - lostBefore;
  if (!lost.empty()) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }
  // Runs before the mode changes, so the event that enters ProbeBw does not also advance its first
  // phase.
  if (mode_ == BbrMode::ProbeBw) UpdateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  if (roundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached(sample.lastPacketSendState);
  if (mode_ == BbrMode::Startup && isAtFullBandwidth_) {
    mode_ = BbrMode::Drain;
    pacingGain_ = drainGain_;
    // Draining comes from the lower pacing rate alone; the window keeps its startup gain.
    congestionWindowGain_ = highCwndGain_;
  }
  // Checked right after the switch to Drain, so one event can pass through Drain when no more than
  // a BDP is in flight.
  if (mode_ == BbrMode::Drain && GetTargetCongestionWindow(1) >= bytesInFlight_) EnterProbeBandwidthMode(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, roundStart, expired);
  ByteCount bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
  CalculatePacingRate(bytesLost);
  CalculateCongestionWindow(bytesAcked, sample.extraAcked);
  recovery_.Resize(bytesInFlight_, bytesAcked, bytesLost, maxDatagramSize_, minCongestionWindow_);
  PacketNumber leastUnacked = !acked.empty() ? acked.back().packetNumber - 2
                                             : (!lost.empty() ? lost.back().packetNumber + 1 : kInvalidPacketNumber);
  if (leastUnacked != kInvalidPacketNumber) sampler_.RemoveObsoletePackets(leastUnacked);
  // Cleared only now because CheckIfFullBandwidthReached reads both counters for the round that
  // just closed.
  if (roundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void Bbr2Sender::UpdateGainCyclePhase(Time now, ByteCount priorInFlight, bool losses) {
  bool advance = now > lastCycleStart_ + GetMinRtt();
  // A probing phase outlasts its minimum RTT until it causes a loss or fills the pipe: with a BDP
  // of 50000 bytes, until 62500 were in flight.
  if (pacingGain_ > 1 && !losses && priorInFlight < GetTargetCongestionWindow(pacingGain_)) advance = false;
  // The draining phase may end early, once the extra queue is gone.
  if (pacingGain_ < 1 && bytesInFlight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  // The offset has already moved on, but the gain stays at 0.75 until no more than one BDP is in
  // flight.
  if (drainToTarget_ && pacingGain_ < 1 && kPacingGainCycle[cycleCurrentOffset_] == 1 &&
      bytesInFlight_ > GetTargetCongestionWindow(1))
    return;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void Bbr2Sender::EnterProbeBandwidthMode(Time now) {
  mode_ = BbrMode::ProbeBw;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Picks a random start that is never the 0.75 phase, since there is no probe to drain yet: 0
  // stays 0, 1 becomes 2 and 6 becomes 7.
  int off = static_cast<int>(FastRandom(10000) % 7);
  cycleCurrentOffset_ = off ? off + 1 : 0;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void Bbr2Sender::CheckIfFullBandwidthReached(const SendTimeState& last) {
  // A round limited by the application says nothing about the path, so it neither counts as a
  // stall nor resets the count.
  if (lastSampleIsAppLimited_) return;
  // Growth means at least 25 percent: after 40 Mbit/s the next mark is 50. The first round
  // compares with zero and passes.
  Bandwidth target = static_cast<Bandwidth>(static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = BandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  // Ends startup early on heavy loss in a round without growth: at least 8 events with losses, and
  // more than 2 percent of the bytes in flight. For 100000 in flight that is more than 2000 lost.
  bool lossExit = numLossEventsInRound_ >= kStartupFullLossCount && last.isValid && last.bytesInFlight > 0 &&
                  bytesLostInRound_ > 0 &&
                  bytesLostInRound_ > static_cast<ByteCount>(kStartupLossThreshold * static_cast<double>(last.bytesInFlight));
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || lossExit) isAtFullBandwidth_ = true;
}

void Bbr2Sender::MaybeEnterOrExitProbeRtt(Time now, bool roundStart, bool expired) {
  if (expired && !exitingQuiescence_ && mode_ != BbrMode::ProbeRtt) {
    mode_ = BbrMode::ProbeRtt;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == BbrMode::ProbeRtt) {
    // So little is in flight in this mode that its samples would understate the bandwidth, so the
    // mark is renewed at each event.
    sampler_.OnAppLimited();
    // Zero means the deadline is not set. The 200 ms start only once the flight has shrunk to
    // about the minimum window, and leaving also needs a new round to begin.
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttMargin) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (roundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the ten-second expiry even if no lower RTT was seen; otherwise the next event
        // could enter ProbeRtt again.
        minRttTimestamp_ = now;
        if (!isAtFullBandwidth_)
          EnterStartupMode();
        else
          EnterProbeBandwidthMode(now);
      }
    }
  }
  exitingQuiescence_ = false;
}

void Bbr2Sender::CalculatePacingRate(ByteCount bytesLost) {
  Bandwidth bw = BandwidthEstimate();
  if (bw == 0) return;
  Bandwidth target = static_cast<Bandwidth>(pacingGain_ * static_cast<double>(bw));
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  Duration connMin = rttStats_ ? rttStats_->min : 0;
  // The first startup rate comes from the initial window and the connection's minimum RTT, without
  // a gain.
  if (pacingRate_ == 0 && connMin != 0) {
    pacingRate_ = RateFrom(initialCongestionWindow_, connMin);
    return;
  }
  // Works once per connection: the rate may drop to the target, but not below the floor from the
  // window, and detection then turns itself off.
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ > initialCongestionWindow_)) {
      // A zero minimum RTT gives no floor from the window.
      pacingRate_ = std::max(target, RateFrom(cwndToCalculateMinPacingRate_, connMin));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  // Apart from that cut, the startup rate never falls: at 20 Mbit/s a target of 15 leaves it at
  // 20.
  pacingRate_ = std::max(pacingRate_, target);
}

void Bbr2Sender::CalculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked) {
  if (mode_ == BbrMode::ProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_) + QuantizationBudget();
  if (isAtFullBandwidth_)
    target += sampler_.MaxAckHeight();
  else if (enableAckAggregationDuringStartup_)
    target += extraAcked;
  // After startup the window grows by at most the bytes acknowledged but falls to a lower target
  // at once. From 40000 with 3000 acknowledged, a target of 100000 gives 43000 and one of 30000
  // gives 30000. During startup it only grows, up to the clamp.
  if (isAtFullBandwidth_)
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  else if (target > congestionWindow_ || sampler_.TotalBytesAcked() < initialCongestionWindow_)
    congestionWindow_ += bytesAcked;
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

ByteCount Bbr2Sender::QuantizationBudget() const {
  // The pacer releases at least kPacingStep worth of the rate at once; a
  // window below that (a path of microseconds makes the BDP tiny) lets ACKs
  // clock every packet out and the rate swing with the smallest RTT seen.
  ByteCount step = static_cast<ByteCount>(static_cast<Int128>(BandwidthForPacer()) * kPacingStep / kSecond);
  return kPacingSteps * std::max(step, maxDatagramSize_);
}

void Bbr2Sender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) DecreasedDatagramSize(maxDatagramSize_, size);
  ByteCount old = maxDatagramSize_;
  // Kept from before the scaling, since the tests below ask whether the window stood at its old
  // minimum or old initial value. Such a window moves to the matching new value, for example from
  // 4800 to 5600 when 1200 becomes 1400.
  ByteCount oldMin = minCongestionWindow_, oldInitial = initialCongestionWindow_;
  maxDatagramSize_ = size;
  if (size != old) {
    initialCongestionWindow_ = Scale(initialCongestionWindow_, size, old);
    maxCongestionWindow_ = Scale(maxCongestionWindow_, size, old);
    cwndToCalculateMinPacingRate_ = Scale(cwndToCalculateMinPacingRate_, size, old);
    maxCongestionWindowWithNetworkParametersAdjusted_ =
        Scale(maxCongestionWindowWithNetworkParametersAdjusted_, size, old);
  }
  minCongestionWindow_ = 4 * size;
  if (congestionWindow_ == oldMin)
    congestionWindow_ = minCongestionWindow_;
  else if (congestionWindow_ == oldInitial)
    congestionWindow_ = initialCongestionWindow_;
  else
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  // The recovery window needs the new limits too, as it can become the effective window.
  recovery_.window = std::clamp(recovery_.window, minCongestionWindow_, maxCongestionWindow_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace ostrel::transport::quic::congestion
