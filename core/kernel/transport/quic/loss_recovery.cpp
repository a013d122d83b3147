/*
 * Computes the loss and probe delays from RTT samples and keeps the ledger of packets awaiting
 * acknowledgement. OnSent adds records, and TakeAcked moves acknowledged ones out and raises the
 * largest acknowledged number, which DetectLost needs before it can declare anything lost.
 */
#include "core/kernel/transport/quic/loss_recovery.hpp"

#include <algorithm>

namespace ostrel::transport::quic {

using congestion::Duration;
using congestion::kMillisecond;

Duration LossDelay(const congestion::RttStats& rtt) {
  Duration r = std::max(rtt.latest, rtt.smoothed);
  if (r == 0) r = kInitialRtt;
  // Waits 9/8 of the larger RTT: latest 96 ms and smoothed 80 ms give 108 ms.
  return std::max<Duration>(r * 9 / 8, kMillisecond);
}

Duration ProbeTimeout(const congestion::RttStats& rtt, Duration maxAckDelay) {
  Duration srtt = rtt.smoothed ? rtt.smoothed : kInitialRtt;
  Duration var = rtt.smoothed ? rtt.meanDeviation : kInitialRtt / 2;
  return srtt + std::max<Duration>(4 * var, kMillisecond) + maxAckDelay;
}

void SentLedger::OnSent(std::uint64_t pn, SentPacket p) {
  lastAckElicitingSent_ = p.time;
  if (probes_ > 0) --probes_;
  sent_.emplace(pn, std::move(p));
}

bool SentLedger::TakeAcked(const std::vector<AckRange>& ranges, Acked& out) {
  // Ranges come largest first, so walking them backwards yields ascending packet numbers.
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    for (auto it = sent_.lower_bound(r->smallest); it != sent_.end() && it->first <= r->largest;) {
      out.emplace_back(it->first, std::move(it->second));
      it = sent_.erase(it);
    }
  }
  // Relies on out arriving empty; old entries would make an ACK of nothing new look like progress.
  if (out.empty()) return false;
  auto largest = static_cast<std::int64_t>(ranges[0].largest);
  bool grew = largest > largestAcked_;
  largestAcked_ = std::max(largestAcked_, largest);
  return grew;
}

bool SentLedger::AnyAckEliciting() const {
  return std::any_of(sent_.begin(), sent_.end(), [](const auto& e) { return e.second.ackEliciting; });
}

SentPacket* SentLedger::Find(std::uint64_t pn) {
  auto it = sent_.find(pn);
  return it == sent_.end() ? nullptr : &it->second;
}

congestion::ByteCount SentLedger::Clear() {
  congestion::ByteCount inFlight = 0;
  for (auto& [pn, p] : sent_)
    if (p.inFlight) inFlight += p.size;
  sent_.clear();
  // The caller gets the bytes to take off its in-flight count; packet numbers continue, never
  // restarting.
  return inFlight;
}

congestion::ByteCount SentLedger::Discard() {
  lossTime_ = 0;
  probes_ = 0;
  return Clear();
}

}  // namespace ostrel::transport::quic
