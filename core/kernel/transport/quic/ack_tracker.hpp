// What one packet number space received, and the ACK frames that tell it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernel/transport/quic/constants.hpp"
#include "core/kernel/transport/quic/frame.hpp"
#include "core/kernel/transport/quic/range_set.hpp"

namespace ostrel::transport::quic {

class AckTracker {
 public:
  using Time = congestion::Time;

  // The largest packet number received, -1 before any.
  std::int64_t largest() const { return largest_; }
  // A packet already received (and not forgotten below the kept ranges).
  bool Seen(std::uint64_t pn) const { return received_.Contains(pn); }
  // Records a packet that opened; true when it is the newest so far.
  bool OnReceived(std::uint64_t pn, Time now);
  // After its frames: the packet waits to be acknowledged, at once when
  // `immediate`, else with the next ack-eliciting one or after
  // max_ack_delay (RFC 9000 13.2.1, 13.2.2).
  void OnProcessed(bool ackEliciting, bool immediate, Time now);
  // The IP header's ECN codepoint of a packet received (RFC 9000 13.4.1).
  void CountEcn(std::uint8_t codepoint);
  const std::uint64_t* ecnCounts() const { return ecn_; }

  // An ack-eliciting packet waits and its time has come.
  bool AckDue(Time now) const { return pending_ && elicitingUnacked_ > 0 && now >= deadline_; }
  // When an ACK is due at the latest; 0 with nothing ack-eliciting waiting.
  Time Deadline() const { return elicitingUnacked_ > 0 ? deadline_ : 0; }
  // Something new arrived since the last ACK sent.
  bool Pending() const { return pending_ && !received_.empty(); }
  // Writes the ACK (ACK_ECN once marks arrived); the delay field counts
  // from the newest packet when withDelay (1-RTT only, RFC 9000 19.3).
  // The largest packet number acknowledged, -1 when it did not fit.
  std::int64_t Write(Writer& w, Time now, bool withDelay);
  // The space's keys are gone: nothing more to acknowledge.
  void Discard();

 private:
  RangeSet received_;
  std::int64_t largest_ = -1;
  Time largestTime_ = 0;
  bool pending_ = false;
  int elicitingUnacked_ = 0;
  Time deadline_ = 0;
  std::uint64_t ecn_[3] = {};  // ECT(0), ECT(1), CE
  std::vector<AckRange> ranges_;  // reused for every ACK built
};

}  // namespace ostrel::transport::quic
