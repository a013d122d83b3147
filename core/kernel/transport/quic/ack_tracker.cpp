/*
 * Keeps received packet numbers as ranges and turns them into ACK frames. A packet goes through
 * OnReceived, which updates the ranges, and then OnProcessed, which arms the deadline; Write
 * reports the newest ranges and clears the waiting state.
 */
#include "core/kernel/transport/quic/ack_tracker.hpp"

namespace ostrel::transport::quic {

bool AckTracker::OnReceived(std::uint64_t pn, Time now) {
  received_.Add(pn, pn + 1);
  // The oldest ranges go first: an ACK reports the newest ones.
  received_.LimitCount(kMaxAckRanges);
  if (static_cast<std::int64_t>(pn) > largest_) {
    largest_ = static_cast<std::int64_t>(pn);
    largestTime_ = now;
  }
  return static_cast<std::int64_t>(pn) == largest_;
}

void AckTracker::OnProcessed(bool ackEliciting, bool immediate, Time now) {
  pending_ = true;
  if (!ackEliciting) return;
  ++elicitingUnacked_;
  // The first eliciting packet arms the delayed deadline and the second pulls it to now; the zero
  // test keeps an armed deadline from being pushed back.
  if (immediate || elicitingUnacked_ >= 2)
    deadline_ = now;
  else if (deadline_ == 0)
    deadline_ = now + kMaxAckDelay;
}

void AckTracker::CountEcn(std::uint8_t codepoint) {
  if (codepoint) ++ecn_[codepoint == kEct0 ? 0 : codepoint == kEct1 ? 1 : 2];
}

std::int64_t AckTracker::Write(Writer& w, Time now, bool withDelay) {
  ranges_.clear();
  const auto& m = received_.ranges();
  // Stored ranges exclude their end, frame ranges include it: packets 5 to 7 are held as {5, 8}
  // and written as {5, 7}.
  for (auto it = m.rbegin(); it != m.rend() && ranges_.size() < kMaxAckRanges; ++it)
    ranges_.push_back({it->first, it->second - 1});
  if (ranges_.empty()) return -1;
  std::uint64_t delay = withDelay ? static_cast<std::uint64_t>((now - largestTime_) / 1000) >> kAckDelayExponent : 0;
  const std::uint64_t* ecn = ecn_[0] || ecn_[1] || ecn_[2] ? ecn_ : nullptr;
  if (!WriteAck(w, ranges_, delay, ecn)) return -1;
  pending_ = false;
  elicitingUnacked_ = 0;
  deadline_ = 0;
  return static_cast<std::int64_t>(ranges_[0].largest);
}

void AckTracker::Discard() {
  pending_ = false;
  elicitingUnacked_ = 0;
}

}  // namespace ostrel::transport::quic
