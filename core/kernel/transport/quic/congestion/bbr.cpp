/*
 * Sets the congestion window and pacing rate in the BBR manner. OnPacketSent stores a snapshot per
 * ack-eliciting packet in the sampler; OnCongestionEventEx takes losses out, turns
 * acknowledgements into samples, moves the mode from Startup through Drain to ProbeBw with spells
 * of ProbeRtt, and then resizes the window. Recovery runs beside the modes and caps the window
 * after losses. Sends must be reported before their acknowledgements, since a packet without a
 * snapshot gives an empty sample.
 */
#include "core/kernel/transport/quic/congestion/bbr.hpp"

#include <algorithm>

#include "core/kernel/transport/quic/congestion/cubic.hpp"

namespace ostrel::transport::quic::congestion {
namespace {
constexpr Duration kBbr1MinRttExpiry = 10 * kSecond;
constexpr Duration kBbr1ProbeRttTime = 200 * kMillisecond;
constexpr double kBbr1StartupGrowthTarget = 1.25;

// Bits per second from bytes and nanoseconds: 12500 bytes in 10 ms give 10,000,000. d must not be
// zero, which the callers ensure by comparing the times first.
Bandwidth Rate(ByteCount bytes, Duration d) {
  return static_cast<std::uint64_t>(bytes) * 1'000'000'000ull / static_cast<std::uint64_t>(d) * 8;
}
}  // namespace

void BandwidthSampler::OnPacketSent(Time sentTime, PacketNumber pn, ByteCount bytes, ByteCount bytesInFlight,
                                    bool ackEliciting) {
  lastSendPacket_ = pn;
  if (!ackEliciting) return;
  totalBytesSent_ += bytes;
  // With nothing in flight there is no recent acknowledgement to measure from, so this send
  // becomes the reference point and idle time stays out of the rate.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  if (states_.count(pn)) return;
  states_.emplace(pn, State{sentTime, bytes, totalBytesSentAtLastAckedPacket_, lastAckedPacketSentTime_,
                            lastAckedPacketAckTime_,
                            SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_, 0}});
}

// The sample is the lower of a send rate and an acknowledgement rate, since bunched sends or
// bunched acknowledgements can each inflate one of them. Both are measured from the last
// acknowledged packet known when this one was sent.
BandwidthSampler::Sample BandwidthSampler::OnPacketAcked(Time ackTime, PacketNumber pn) {
  auto it = states_.find(pn);
  if (it == states_.end()) return {};
  State st = it->second;
  states_.erase(it);
  totalBytesAcked_ += st.size;
  totalBytesSentAtLastAckedPacket_ = st.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = st.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  if (isAppLimited_ && pn > endOfAppLimitedPhase_) isAppLimited_ = false;
  if (st.lastAckedPacketSentTime == 0) return {};
  Bandwidth sendRate = kInfiniteBandwidth;
  if (st.sendTime > st.lastAckedPacketSentTime)
    sendRate = Rate(st.sendTimeState.totalBytesSent - st.totalBytesSentAtLastAckedPacket,
                    st.sendTime - st.lastAckedPacketSentTime);
  if (ackTime <= st.lastAckedPacketAckTime) return {};
  Bandwidth ackRate = Rate(totalBytesAcked_ - st.sendTimeState.totalBytesAcked, ackTime - st.lastAckedPacketAckTime);
  Sample s;
  s.bandwidth = std::min(sendRate, ackRate);
  s.rtt = ackTime - st.sendTime;
  s.stateAtSend = st.sendTimeState;
  return s;
}

// Forgets a lost packet, so an acknowledgement arriving later yields an empty sample and adds
// nothing to the acknowledged total.
SendTimeState BandwidthSampler::OnCongestionEvent(PacketNumber pn) {
  auto it = states_.find(pn);
  if (it == states_.end()) return {};
  SendTimeState s = it->second.sendTimeState;
  totalBytesLost_ += it->second.size;
  states_.erase(it);
  return s;
}

BbrSender::BbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow)
    : congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      recovery_{RecoveryState::NotInRecovery, 0, maxCongestionWindow},
      maxDatagramSize_(maxDatagramSize),
      pacer_(kTuicPacer, 1252, Rate{this}) {}

// Derived from the current window and rttStats_, so a change of window also moves the pacing rate,
// the target window and the Startup check.
Bandwidth BbrSender::BandwidthEstimate() const { return WindowBandwidth(CurrentWindow(), rttStats_); }

std::int64_t BbrSender::PacerRate() const { return TuicPacerRate(BandwidthEstimate()); }

ByteCount BbrSender::GetCongestionWindow() { return CurrentWindow(); }

ByteCount BbrSender::CurrentWindow() const {
  if (mode_ == BbrMode::ProbeRtt) return MinCongestionWindow();
  if (InRecovery()) return std::min(congestionWindow_, recovery_.window);
  return congestionWindow_;
}

// endAt advances with each loss, so recovery ends only at a loss-free event that acknowledges a
// packet sent after the latest loss: with lastSent 50 at the loss, 50 does not end it and 51 does.
// The zero window tells Resize to seed it from the bytes in flight.
void Recovery::Update(bool losses, bool roundStart, PacketNumber last, PacketNumber lastSent, PacketNumber& roundEnd) {
  if (losses) endAt = lastSent;
  switch (state) {
    case RecoveryState::NotInRecovery:
      if (losses) {
        state = RecoveryState::Conservation;
        window = 0;
        roundEnd = lastSent;
      }
      break;
    case RecoveryState::Conservation:
    case RecoveryState::Growth:
      if (state == RecoveryState::Conservation && roundStart) state = RecoveryState::Growth;
      if (!losses && last > endAt) state = RecoveryState::NotInRecovery;
      break;
  }
}

// In Growth, with window 30000, 3000 lost, 2000 acknowledged and 25000 in flight, the result is
// 27000 + 2000 = 29000; Conservation gives 27000. The floor of flight plus acknowledged bytes lets
// as much be sent as was delivered.
void Recovery::Resize(ByteCount bytesInFlight, ByteCount acked, ByteCount lost, ByteCount maxDatagramSize,
                      ByteCount minWindow) {
  if (!In()) return;
  if (window == 0) {
    window = bytesInFlight + acked;
  } else {
    window = window >= lost ? window - lost : maxDatagramSize;
    if (state == RecoveryState::Growth) window += acked;
    window = std::max(window, bytesInFlight + acked);
  }
  window = std::max(window, minWindow);
}

// The bandwidth-delay product times gain: 50 ms at 10 Mbit/s is 62500 bytes, and gain 2 makes
// 125000. The 128-bit type keeps the product of nanoseconds and bits from overflowing. When the
// product is 0, the initial window takes its place.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  Duration rtt = GetMinRtt();
  UInt128 bdp = static_cast<UInt128>(rtt) * BandwidthEstimate() / 8 / 1'000'000'000;
  ByteCount target = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (bdp == 0) target = static_cast<ByteCount>(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(target, MinCongestionWindow());
}

void BbrSender::OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                             bool ackEliciting) {
  // ACKs alone are not paced: a receiver sends many, and they would hold
  // back its window updates.
  if (ackEliciting) pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = pn;
  bytesInFlight_ = bytesInFlight;
  // A connection waking from idle may have an old minRtt_ merely for lack of traffic; the flag
  // keeps that expiry from forcing ProbeRtt.
  if (bytesInFlight == 0 && sampler_.isAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, pn, bytes, bytesInFlight, ackEliciting);
}

bool BbrSender::UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked) {
  Duration sampleMinRtt = std::numeric_limits<Duration>::max();
  for (const auto& a : acked) {
    auto s = sampler_.OnPacketAcked(now, a.packetNumber);
    lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
    if (s.rtt > 0) sampleMinRtt = std::min(sampleMinRtt, s.rtt);
    // An app-limited sample shows what was offered, not what the path can carry, so it counts only
    // when it exceeds the estimate.
    if (!s.stateAtSend.isAppLimited || s.bandwidth > BandwidthEstimate())
      maxBandwidth_.Update(s.bandwidth, roundTripCount_);
  }
  if (sampleMinRtt == std::numeric_limits<Duration>::max()) return false;
  // After 10 seconds without a lower value the current sample replaces minRtt_ even if larger, so
  // that a longer path is noticed.
  bool expired = minRtt_ > 0 && now > minRttTimestamp_ + kBbr1MinRttExpiry;
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

ByteCount BbrSender::UpdateAckAggregationBytes(Time ackTime, ByteCount newlyAcked) {
  // At 10 Mbit/s, 12500 bytes are expected 10 ms after the epoch began. An epoch holding 15000
  // that gains 3000 reports 5500 extra; one holding 12500 or less restarts with the new bytes.
  ByteCount expected = static_cast<ByteCount>(static_cast<UInt128>(maxBandwidth_.GetBest()) *
                                              static_cast<std::uint64_t>(ackTime - aggregationEpochStartTime_) / 8 /
                                              1'000'000'000);
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = ackTime;
    return 0;
  }
  aggregationEpochBytes_ += newlyAcked;
  maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
  return aggregationEpochBytes_ - expected;
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  Bandwidth target = static_cast<Bandwidth>(static_cast<double>(bandwidthAtLastRound_) * kBbr1StartupGrowthTarget);
  // Growth means 25 percent over the last mark: from 8 Mbit/s the estimate must reach 10. One good
  // round resets the count of rounds without gain.
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = BandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain_ >= numStartupRtts_) isAtFullBandwidth_ = true;
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool roundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::ProbeRtt) {
    mode_ = BbrMode::ProbeRtt;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == BbrMode::ProbeRtt) {
    sampler_.OnAppLimited();
    // The 200 ms start only once the flight has shrunk to about the minimum window, and leaving
    // also needs a new round to have started since then.
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kBbr1ProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (roundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renewed so that the old timestamp does not trigger ProbeRtt again at the next
        // acknowledgement.
        minRttTimestamp_ = now;
        if (!isAtFullBandwidth_) {
          mode_ = BbrMode::Startup;
          congestionWindowGain_ = highCwndGain_;
        } else {
          mode_ = BbrMode::ProbeBw;
          congestionWindowGain_ = congestionWindowGainConst_;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BbrSender::OnCongestionEventEx(ByteCount, Time eventTime, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  ByteCount before = sampler_.totalBytesAcked();
  ByteCount bytesLost = 0;
  for (const auto& l : lost) {
    sampler_.OnCongestionEvent(l.packetNumber);
    bytesLost += l.bytesLost;
  }
  bool roundStart = false, minRttExpired = false;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packetNumber;
    // A round ends when a packet sent after its start is acknowledged: if 40 was the last sent, 41
    // or later opens the next.
    if (currentRoundTripEnd_ == 0 || last > currentRoundTripEnd_) {
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSendPacket_;
      roundStart = true;
    }
    minRttExpired = UpdateBandwidthAndMinRtt(eventTime, acked);
    recovery_.Update(!lost.empty(), roundStart, last, lastSendPacket_, currentRoundTripEnd_);
    UpdateAckAggregationBytes(eventTime, sampler_.totalBytesAcked() - before);
  }
  if (roundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  if (mode_ == BbrMode::Startup && isAtFullBandwidth_) {
    mode_ = BbrMode::Drain;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == BbrMode::Drain && GetTargetCongestionWindow(1) >= bytesInFlight_) {
    mode_ = BbrMode::ProbeBw;
    congestionWindowGain_ = congestionWindowGainConst_;
  }
  MaybeEnterOrExitProbeRtt(eventTime, roundStart, minRttExpired);
  ByteCount bytesAcked = sampler_.totalBytesAcked() - before;
  if (mode_ != BbrMode::ProbeRtt) {
    ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
    if (isAtFullBandwidth_) {
      target += maxAckHeight_.GetBest();
      // At full bandwidth the window grows by at most the acknowledged bytes but drops to a lower
      // target at once.
      congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
    } else if (target > congestionWindow_ || sampler_.totalBytesAcked() < initialCongestionWindow_) {
      congestionWindow_ += bytesAcked;
    }
    congestionWindow_ = std::clamp(congestionWindow_, MinCongestionWindow(), MaxCongestionWindow());
  }
  recovery_.Resize(bytesInFlight_, bytesAcked, bytesLost, maxDatagramSize_, MinCongestionWindow());
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) DecreasedDatagramSize(maxDatagramSize_, size);
  // Read before the size changes: a window at the old minimum moves to the new one.
  bool atMin = congestionWindow_ == MinCongestionWindow();
  maxDatagramSize_ = size;
  if (atMin) congestionWindow_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace ostrel::transport::quic::congestion
