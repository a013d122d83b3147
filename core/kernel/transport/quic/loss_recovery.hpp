// The packets one space sent and awaits acknowledgement of, and the loss
// detection over them (RFC 9002 6).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/kernel/transport/quic/constants.hpp"
#include "core/kernel/transport/quic/frame.hpp"

namespace ostrel::transport::quic {

// A frame to send again, or to act on, when its packet is lost or acknowledged.
struct Retx {
  enum Kind : std::uint8_t { Crypto, Stream, MaxData, MaxStreamData, MaxStreamsBidi, MaxStreamsUni, HandshakeDone,
                             ResetStream, StopSending, NewToken, RetireCid, Datagram, NewCid };
  Kind kind;
  bool fin = false;
  std::uint64_t id = 0, off = 0, len = 0;
};

struct SentPacket {
  congestion::Time time = 0;
  std::int64_t ccPn = 0;
  std::uint32_t size = 0;
  bool ackEliciting = false, inFlight = false;
  std::uint32_t mtuProbe = 0;  // the size probed, 0 for ordinary packets
  bool ect0 = false;           // sent marked
  std::int64_t largestAckInside = -1;
  // A full data packet carries one or two frames to resend: no allocation.
  boost::container::small_vector<Retx, 2> retx;
};

// Packet threshold and time threshold (RFC 9002 6.1.1, 6.1.2): the wait,
// after a later packet was acknowledged, before an earlier one counts as lost.
inline constexpr int kPacketThreshold = 3;
congestion::Duration LossDelay(const congestion::RttStats& rtt);
// The probe timeout before backoff (RFC 9002 6.2.1); maxAckDelay only where
// the peer may delay its ACKs.
congestion::Duration ProbeTimeout(const congestion::RttStats& rtt, congestion::Duration maxAckDelay);

class SentLedger {
 public:
  using Time = congestion::Time;
  using Acked = std::vector<std::pair<std::uint64_t, SentPacket>>;

  std::uint64_t nextPn() const { return nextPn_; }
  std::uint64_t TakePn() { return nextPn_++; }
  // Counted as sent without a record (a packet that expects no ACK).
  void SkipPn() { ++nextPn_; }
  std::int64_t largestAcked() const { return largestAcked_; }
  // Records an ack-eliciting packet.
  void OnSent(std::uint64_t pn, SentPacket p);
  // Moves the packets the ranges (largest first) acknowledge into `out`,
  // lowest first; true when the largest acknowledged grew.
  bool TakeAcked(const std::vector<AckRange>& ranges, Acked& out);
  // Hands every packet below the largest acknowledged that passed a
  // threshold to onLost, and drops it; sets lossTime() to when the next one
  // would pass the time threshold.
  template <class OnLost>
  void DetectLost(Time now, congestion::Duration lossDelay, OnLost&& onLost);
  // When a packet not yet lost passes the time threshold; 0: none.
  Time lossTime() const { return lossTime_; }
  bool AnyAckEliciting() const;
  Time lastAckElicitingSent() const { return lastAckElicitingSent_; }
  // Probes still to send after a probe timeout (RFC 9002 6.2.4).
  int probes() const { return probes_; }
  void SetProbes(int n) { probes_ = n; }
  std::map<std::uint64_t, SentPacket>& packets() { return sent_; }
  const std::map<std::uint64_t, SentPacket>& packets() const { return sent_; }
  SentPacket* Find(std::uint64_t pn);
  // Forgets every record (all sent again); the bytes in flight they held.
  congestion::ByteCount Clear();
  // The space's keys are gone: no records, no timers, no probes.
  congestion::ByteCount Discard();

 private:
  std::map<std::uint64_t, SentPacket> sent_;
  std::uint64_t nextPn_ = 0;
  std::int64_t largestAcked_ = -1;
  Time lossTime_ = 0;
  Time lastAckElicitingSent_ = 0;
  int probes_ = 0;
};

template <class OnLost>
void SentLedger::DetectLost(Time now, congestion::Duration lossDelay, OnLost&& onLost) {
  lossTime_ = 0;
  if (largestAcked_ < 0) return;
  for (auto it = sent_.begin(); it != sent_.end() && static_cast<std::int64_t>(it->first) < largestAcked_;) {
    SentPacket& p = it->second;
    bool lost = p.time <= now - lossDelay || largestAcked_ - static_cast<std::int64_t>(it->first) >= kPacketThreshold;
    if (!lost) {
      Time t = p.time + lossDelay;
      if (lossTime_ == 0 || t < lossTime_) lossTime_ = t;
      ++it;
      continue;
    }
    onLost(p);
    it = sent_.erase(it);
  }
}

}  // namespace ostrel::transport::quic
