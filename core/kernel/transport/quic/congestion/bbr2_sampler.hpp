// The BBRv2 measurements: per-packet delivery-rate samples with optional
// overestimate avoidance, the acknowledgement-height tracker, and the
// packet-number-indexed ring of send records they live in.
#pragma once

#include <cassert>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/kernel/transport/quic/congestion/bbr.hpp"
#include "core/kernel/transport/quic/congestion/windowed_filter.hpp"

namespace ostrel::transport::quic::congestion {

// A first-in, first-out queue over a vector that doubles when full. head_ is the oldest element
// and tail_ the next free slot; since both are equal when the ring is empty and when it is full,
// full_ tells the two apart. References from Front, Back and Offset last only until the ring grows
// or the element is popped.
template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t size = 0) { Init(size); }
  void Init(std::size_t size) {
    ring_.assign(size, T{});
    head_ = tail_ = 0;
    full_ = false;
  }
  std::size_t Len() const {
    if (full_) return ring_.size();
    // Once wrapped, tail_ lies below head_: with 8 slots, head_ 6 and tail_ 1 the length is 1 + 8
    // - 6 = 3.
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  bool Empty() const { return Len() == 0; }
  std::size_t Capacity() const { return ring_.size(); }
  void PushBack(const T& v) {
    // Growing first also covers a ring of no slots, where the modulo below would divide by zero.
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = v;
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  T PopFront() {
    Check(!Empty());
    T v = ring_[head_];
    // Overwriting the slot releases whatever the popped element held.
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
    return v;
  }
  T& Front() {
    Check(!Empty());
    return ring_[head_];
  }
  T& Back() {
    Check(!Empty());
    // Adding the size first keeps the unsigned index from wrapping below zero when tail_ is 0.
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  T& Offset(std::size_t i) {
    Check(i < Len());
    return ring_[(head_ + i) % ring_.size()];
  }
  const T& Offset(std::size_t i) const {
    Check(i < Len());
    return ring_[(head_ + i) % ring_.size()];
  }
  // Drops the elements but keeps the capacity reached so far.
  void Clear() { Init(ring_.size()); }

 private:
  static void Check(bool ok) {
    if (!ok) std::abort();  // a programming error: the sampler checks first
  }
  // Copies the elements in queue order to the start of the new storage, because wrapped positions
  // hold only for the old size. A full ring of 4 with head_ 2 moves slots 2, 3, 0, 1 to 0 to 3 and
  // leaves tail_ at 4 of 8.
  void Grow() {
    std::size_t old = ring_.size(), n = old ? old * 2 : 1;
    std::vector<T> next(n);
    std::size_t len = Len();
    for (std::size_t i = 0; i < len; ++i) next[i] = ring_[(head_ + i) % old];
    ring_ = std::move(next);
    head_ = 0;
    tail_ = len;
    full_ = false;
  }
  std::vector<T> ring_;
  std::size_t head_ = 0, tail_ = 0;
  bool full_ = false;
};

// Maps ascending packet numbers to entries by position: slot i belongs to packet first_ + i, and
// skipped numbers occupy slots marked absent. After each removal Cleanup strips absent slots from
// the front, so a non-empty queue starts with a present entry and present_ reaches zero only when
// no slots are left.
template <class T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(std::size_t size) : entries_(size) {}
  // Numbers must rise: the invalid number, a repeat or an older number is refused and changes
  // nothing.
  bool Emplace(PacketNumber n, const T& v) {
    if (n == kInvalidPacketNumber) return false;
    if (IsEmpty()) {
      entries_.PushBack({true, v});
      present_ = 1;
      first_ = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    // Holding 10 to 12 and adding 15 gives a gap of 5 - 3 = 2, the absent slots for 13 and 14.
    std::size_t gap = static_cast<std::size_t>(n - first_) - entries_.Len();
    for (std::size_t i = 0; i < gap; ++i) entries_.PushBack({false, T{}});
    entries_.PushBack({true, v});
    ++present_;
    return true;
  }
  // The pointer goes into the ring, so it must not be kept across an Emplace or a removal.
  T* GetEntry(PacketNumber n) {
    if (n == kInvalidPacketNumber || IsEmpty() || n < first_) return nullptr;
    std::size_t off = static_cast<std::size_t>(n - first_);
    if (off >= entries_.Len()) return nullptr;
    auto& e = entries_.Offset(off);
    return e.present ? &e.entry : nullptr;
  }
  // n itself stays; only smaller numbers go, along with absent slots that then lead the queue.
  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && first_ != kInvalidPacketNumber && first_ < n) {
      if (entries_.Front().present) --present_;
      entries_.PopFront();
      ++first_;
    }
    Cleanup();
  }
  bool IsEmpty() const { return present_ == 0; }
  PacketNumber FirstPacket() const { return first_; }
  // Meaningful only while the queue holds something.
  PacketNumber LastPacket() const { return first_ + static_cast<PacketNumber>(entries_.Len()) - 1; }
  std::size_t Capacity() const { return entries_.Capacity(); }

 private:
  struct Wrapper {
    bool present = false;
    T entry{};
  };
  void Cleanup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_;
    }
    if (entries_.Empty()) first_ = kInvalidPacketNumber;
  }
  RingBuffer<Wrapper> entries_;
  std::size_t present_ = 0;
  PacketNumber first_ = kInvalidPacketNumber;
};

struct ExtraAckedEvent {
  ByteCount extraAcked = 0, bytesAcked = 0;
  Duration timeDelta = 0;
  std::uint64_t round = 0;
};

// The ordering the windowed filter uses; equal heights also count as better.
struct ExtraAckedBetter {
  bool operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const { return a.extraAcked >= b.extraAcked; }
  bool Positive(const ExtraAckedEvent& v) const { return v.extraAcked != 0; }
};

// Finds acknowledgement bursts. It counts bytes over an epoch, compares them with what the
// bandwidth would deliver in that time, and puts the excess into a windowed filter whose best
// entry is the height.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(std::uint64_t window) : filter_(window) {}
  ByteCount Get() const { return filter_.GetBest().extraAcked; }
  ByteCount Update(Bandwidth bw, bool newMax, std::uint64_t round, PacketNumber lastSent, PacketNumber lastAcked,
                   Time ackTime, ByteCount bytes);
  void Reset(ByteCount height, std::uint64_t time) { filter_.Reset({height, 0, 0, time}, time); }
  void SetAckAggregationBandwidthThreshold(double t) { threshold_ = t; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool b) { reduceOnIncrease_ = b; }
  std::uint64_t numAckAggregationEpochs() const { return epochs_; }

 private:
  WindowedFilter<ExtraAckedEvent, ExtraAckedBetter, true> filter_;
  // Zero means that no epoch has begun, so the first update opens one.
  Time epochStart_ = 0;
  ByteCount epochBytes_ = 0;
  PacketNumber lastSentBeforeEpoch_ = kInvalidPacketNumber;
  std::uint64_t epochs_ = 0;
  double threshold_ = 1.0;
  bool reduceOnIncrease_ = false;
};

struct AckPoint {
  Time ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

// The outcome of one congestion event. Without a usable acknowledgement sampleRtt keeps its
// maximum value, which a reader must not take for a measurement.
struct CongestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  Duration sampleRtt = std::numeric_limits<Duration>::max();
  ByteCount sampleMaxInflight = 0;
  SendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

// Keeps one record per ack-eliciting packet from OnPacketSent until RemoveObsoletePackets.
// Acknowledgements and losses look records up without erasing them, so the owner has to advance
// the removal point or the queue keeps growing.
class Bbr2Sampler {
 public:
  struct BandwidthSample {
    Bandwidth bandwidth = 0;
    Duration rtt = 0;
    Bandwidth sendRate = kInfiniteBandwidth;
    SendTimeState stateAtSend;
  };
  explicit Bbr2Sampler(std::uint64_t heightWindow) : states_(256), a0Candidates_(256), tracker_(heightWindow) {}

  void OnPacketSent(Time sentTime, PacketNumber pn, ByteCount bytes, ByteCount bytesInFlight, bool ackEliciting);
  CongestionEventSample OnCongestionEvent(Time ackTime, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth upperBound, std::uint64_t round);
  SendTimeState OnPacketLost(PacketNumber pn, ByteCount bytesLost);
  // Marks the packets sent so far as the end of the phase; later sends still record the flag until
  // a packet beyond the marker is acknowledged.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSentPacket_;
  }
  void RemoveObsoletePackets(PacketNumber leastUnacked) { states_.RemoveUpTo(leastUnacked); }
  // Cannot be switched off again. The threshold of 2.0 makes an epoch end sooner, which yields
  // more candidate start points.
  void EnableOverestimateAvoidance() {
    if (overestimateAvoidance_) return;
    overestimateAvoidance_ = true;
    tracker_.SetAckAggregationBandwidthThreshold(2.0);
  }
  bool overestimateAvoidance() const { return overestimateAvoidance_; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool b) { tracker_.SetReduceExtraAckedOnBandwidthIncrease(b); }
  void ResetMaxAckHeightTracker(ByteCount height, std::uint64_t time) { tracker_.Reset(height, time); }
  ByteCount MaxAckHeight() const { return tracker_.Get(); }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  bool isAppLimited() const { return isAppLimited_; }
  bool HasRecord(PacketNumber pn) { return states_.GetEntry(pn) != nullptr; }
  // For tests of the A0 choice.
  void PushA0Candidate(AckPoint p) { a0Candidates_.PushBack(p); }
  std::optional<AckPoint> ChooseA0Point(ByteCount totalBytesAcked);
  std::size_t A0Candidates() const { return a0Candidates_.Len(); }

 private:
  // What was known when the packet left. The anchor fields are copies, since the sampler's own
  // values move on with later acknowledgements.
  struct Record {
    Time sentTime = 0;
    ByteCount size = 0;
    ByteCount totalBytesSentAtLastAckedPacket = 0;
    Time lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
    SendTimeState sendTimeState;
  };
  BandwidthSample OnPacketAcknowledged(Time ackTime, PacketNumber pn);
  ByteCount OnAckEventEnd(Bandwidth bw, bool newMax, std::uint64_t round);
  void UpdateRecentAckPoints(Time ackTime, ByteCount total);
  // A zero total in older_ stands for no earlier point, so newer_ is used instead.
  AckPoint LessRecentPoint() const { return older_.totalBytesAcked != 0 ? older_ : newer_; }

  ByteCount totalBytesSent_ = 0, totalBytesAcked_ = 0, totalBytesLost_ = 0, totalBytesSentAtLastAckedPacket_ = 0;
  Time lastAckedPacketSentTime_ = 0, lastAckedPacketAckTime_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber, lastAckedPacket_ = kInvalidPacketNumber;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<Record> states_;
  AckPoint older_, newer_;
  RingBuffer<AckPoint> a0Candidates_;
  MaxAckHeightTracker tracker_;
  // totalBytesAcked_ as it stood after the previous event; the difference is what the current
  // event acknowledged.
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
};

}  // namespace ostrel::transport::quic::congestion
