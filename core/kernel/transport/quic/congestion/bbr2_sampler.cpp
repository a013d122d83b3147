/*
 * Turns sends, acknowledgements and losses into delivery-rate samples and a measure of how far
 * acknowledgements run ahead of the bandwidth. OnPacketSent stores, with an ack-eliciting packet,
 * the running totals and the times of the last acknowledged packet; once acknowledged, the packet
 * yields the lower of the send rate and the ack rate since that anchor. OnCongestionEvent drives
 * one event: losses, then acknowledgements, then OnAckEventEnd, which hands the newly acknowledged
 * bytes to the height tracker. With overestimate avoidance on, a tracker epoch that starts there
 * also supplies a candidate start point for later ack rates.
 */
#include "core/kernel/transport/quic/congestion/bbr2_sampler.hpp"

#include <algorithm>

namespace ostrel::transport::quic::congestion {
namespace {
// The product of bits per second and nanoseconds can outgrow 64 bits, hence the wide type.
// 8,000,000 bit/s over 1,000,000 ns gives 1000 bytes.
ByteCount BytesFromBandwidth(Bandwidth bw, Duration d) {
  return static_cast<ByteCount>(static_cast<UInt128>(bw) * static_cast<std::uint64_t>(d) / 8 / 1'000'000'000);
}
// d must be positive, being a divisor that is cast to unsigned. 1200 bytes in 1,000,000 ns give
// 1,200,000 bytes/s, so 9,600,000 bit/s.
Bandwidth RateOf(ByteCount bytes, Duration d) {
  return static_cast<std::uint64_t>(bytes) * 1'000'000'000ull / static_cast<std::uint64_t>(d) * 8;
}
}  // namespace

ByteCount MaxAckHeightTracker::Update(Bandwidth bw, bool newMax, std::uint64_t round, PacketNumber lastSent,
                                      PacketNumber, Time ackTime, ByteCount bytes) {
  // A higher bandwidth explains more of the bytes in the stored peaks, so they are copied out
  // before the clear, measured again, and put back only where something extra remains.
  if (reduceOnIncrease_ && newMax) {
    ExtraAckedEvent events[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
    filter_.Clear();
    for (const auto& e : events) {
      ByteCount expected = BytesFromBandwidth(bw, e.timeDelta);
      if (e.bytesAcked > expected) {
        ExtraAckedEvent n = e;
        n.extraAcked = e.bytesAcked - expected;
        filter_.Update(n, e.round);
      }
    }
  }
  if (epochStart_ == 0) {
    epochBytes_ = bytes;
    epochStart_ = ackTime;
    lastSentBeforeEpoch_ = lastSent;
    ++epochs_;
    return 0;
  }
  Duration delta = ackTime - epochStart_;
  ByteCount expected = BytesFromBandwidth(bw, delta);
  // The epoch is judged on its bytes before this event. With 1000 expected and a threshold of 2.0,
  // 2000 bytes end it and this event opens the next; 2001 keep it, and 500 more make an extra of
  // 1501.
  if (epochBytes_ <= static_cast<ByteCount>(static_cast<double>(expected) * threshold_)) {
    epochBytes_ = bytes;
    epochStart_ = ackTime;
    lastSentBeforeEpoch_ = lastSent;
    ++epochs_;
    return 0;
  }
  epochBytes_ += bytes;
  ByteCount extra = epochBytes_ - expected;
  filter_.Update({extra, epochBytes_, delta, 0}, round);
  return extra;
}

void Bbr2Sampler::OnPacketSent(Time sentTime, PacketNumber pn, ByteCount bytes, ByteCount bytesInFlight,
                               bool ackEliciting) {
  lastSentPacket_ = pn;
  if (!ackEliciting) return;
  totalBytesSent_ += bytes;
  // bytesInFlight excludes this packet. At zero the packet becomes its own anchor, so idle time
  // before it does not dilute the rates.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      older_ = newer_ = AckPoint{};
      UpdateRecentAckPoints(sentTime, totalBytesAcked_);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(newer_);
    }
    // totalBytesSent_ already counts this packet and both send times are equal, so its send rate
    // stays infinite and the ack rate decides.
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }
  states_.Emplace(pn, Record{sentTime, bytes, totalBytesSentAtLastAckedPacket_, lastAckedPacketSentTime_,
                             lastAckedPacketAckTime_,
                             SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_,
                                           bytesInFlight + bytes}});
}

void Bbr2Sampler::UpdateRecentAckPoints(Time ackTime, ByteCount total) {
  // Packets acknowledged at one time collapse into a single point; only a later time shifts newer_
  // into older_.
  if (ackTime < newer_.ackTime) {
    newer_.ackTime = ackTime;
  } else if (ackTime > newer_.ackTime) {
    older_ = newer_;
    newer_.ackTime = ackTime;
  }
  newer_.totalBytesAcked = total;
}

// Picks the last candidate whose total does not exceed the given one and drops those before it, so
// totals should not fall from call to call. Candidates of 1000, 3000 and 5000 asked for 3500 give
// 3000 and leave 3000 and 5000. The first candidate serves even if its own total is larger.
std::optional<AckPoint> Bbr2Sampler::ChooseA0Point(ByteCount totalBytesAcked) {
  if (a0Candidates_.Empty()) return std::nullopt;
  if (a0Candidates_.Len() == 1) return a0Candidates_.Front();
  for (std::size_t i = 1; i < a0Candidates_.Len(); ++i) {
    if (a0Candidates_.Offset(i).totalBytesAcked > totalBytesAcked) {
      AckPoint p = a0Candidates_.Offset(i - 1);
      for (std::size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
      return p;
    }
  }
  AckPoint p = a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return p;
}

Bbr2Sampler::BandwidthSample Bbr2Sampler::OnPacketAcknowledged(Time ackTime, PacketNumber pn) {
  lastAckedPacket_ = pn;
  Record* rec = states_.GetEntry(pn);
  if (!rec) return {};
  totalBytesAcked_ += rec->size;
  totalBytesSentAtLastAckedPacket_ = rec->sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = rec->sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) UpdateRecentAckPoints(ackTime, totalBytesAcked_);
  // The phase ends with the first acknowledged packet sent after the marker, not with the next
  // acknowledgement.
  if (isAppLimited_ && (endOfAppLimitedPhase_ == kInvalidPacketNumber || pn > endOfAppLimitedPhase_))
    isAppLimited_ = false;
  if (rec->lastAckedPacketSentTime == 0) return {};
  Bandwidth sendRate = kInfiniteBandwidth;
  if (rec->sentTime > rec->lastAckedPacketSentTime)
    sendRate = RateOf(rec->sendTimeState.totalBytesSent - rec->totalBytesSentAtLastAckedPacket,
                      rec->sentTime - rec->lastAckedPacketSentTime);
  AckPoint a0{rec->lastAckedPacketAckTime, rec->sendTimeState.totalBytesAcked};
  if (overestimateAvoidance_)
    if (auto p = ChooseA0Point(rec->sendTimeState.totalBytesAcked)) a0 = *p;
  // RateOf needs a positive duration, so an acknowledgement at or before the start point yields no
  // sample.
  if (ackTime - a0.ackTime <= 0) return {};
  Bandwidth ackRate = RateOf(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
  BandwidthSample s;
  // 12,000 bytes sent over 10 ms are 9.6 Mbit/s; if they were acknowledged over 12 ms, the sample
  // is 8 Mbit/s.
  s.bandwidth = std::min(sendRate, ackRate);
  s.rtt = ackTime - rec->sentTime;
  s.sendRate = sendRate;
  s.stateAtSend = rec->sendTimeState;
  s.stateAtSend.isValid = true;
  return s;
}

SendTimeState Bbr2Sampler::OnPacketLost(PacketNumber pn, ByteCount bytesLost) {
  totalBytesLost_ += bytesLost;
  Record* rec = states_.GetEntry(pn);
  if (!rec) return {};
  SendTimeState s = rec->sendTimeState;
  s.isValid = true;
  return s;
}

ByteCount Bbr2Sampler::OnAckEventEnd(Bandwidth bw, bool newMax, std::uint64_t round) {
  ByteCount newly = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  if (newly == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  ByteCount extra = tracker_.Update(bw, newMax, round, lastSentPacket_, lastAckedPacket_, lastAckedPacketAckTime_, newly);
  // Zero extra means the tracker has just opened an epoch, so the point before it may start later
  // ack rates.
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(LessRecentPoint());
  return extra;
}

CongestionEventSample Bbr2Sampler::OnCongestionEvent(Time ackTime, std::span<const AckedPacketInfo> acked,
                                                     std::span<const LostPacketInfo> lost, Bandwidth maxBandwidth,
                                                     Bandwidth upperBound, std::uint64_t round) {
  CongestionEventSample ev;
  SendTimeState lastLost, lastAcked;
  PacketNumber lastLostPn = kInvalidPacketNumber, lastAckedPn = kInvalidPacketNumber;
  for (const auto& l : lost) {
    SendTimeState s = OnPacketLost(l.packetNumber, l.bytesLost);
    if (s.isValid) {
      lastLost = s;
      lastLostPn = l.packetNumber;
    }
  }
  if (acked.empty()) {
    ev.lastPacketSendState = lastLost;
    return ev;
  }
  for (const auto& a : acked) {
    BandwidthSample s = OnPacketAcknowledged(ackTime, a.packetNumber);
    if (!s.stateAtSend.isValid) continue;
    lastAcked = s.stateAtSend;
    lastAckedPn = a.packetNumber;
    if (s.rtt != 0) ev.sampleRtt = std::min(ev.sampleRtt, s.rtt);
    // The app-limited flag belongs to the packet that gave the highest bandwidth, so both change
    // together.
    if (s.bandwidth > ev.sampleMaxBandwidth) {
      ev.sampleMaxBandwidth = s.bandwidth;
      ev.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
    ev.sampleMaxInflight = std::max(ev.sampleMaxInflight, totalBytesAcked_ - s.stateAtSend.totalBytesAcked);
  }
  if (!lastLost.isValid)
    ev.lastPacketSendState = lastAcked;
  else if (!lastAcked.isValid)
    ev.lastPacketSendState = lastLost;
  else
    ev.lastPacketSendState = lastLostPn > lastAckedPn ? lastLost : lastAcked;
  // Compared before maxBandwidth absorbs the sample; afterwards the test could not be true.
  bool newMax = ev.sampleMaxBandwidth > maxBandwidth;
  maxBandwidth = std::max(maxBandwidth, ev.sampleMaxBandwidth);
  ev.extraAcked = OnAckEventEnd(std::min(upperBound, maxBandwidth), newMax, round);
  return ev;
}

}  // namespace ostrel::transport::quic::congestion
