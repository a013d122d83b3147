// The congestion-controller contract of our QUIC sender: the operations the
// connection calls for every packet sent, acknowledged and lost, and the RTT
// statistics it shares with the controller.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace ostrel::transport::quic::congestion {

using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
using Time = std::int64_t;      // monotonic nanoseconds; 0 is "no time"
using Duration = std::int64_t;  // nanoseconds
using Bandwidth = std::uint64_t;  // bits per second
constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
constexpr PacketNumber kInvalidPacketNumber = -1;
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;
constexpr Duration kMillisecond = 1'000'000;
constexpr Duration kSecond = 1'000'000'000;

// Owned by the connection; controllers read it.
struct RttStats {
  Duration latest = 0;    // newest sample, less the peer's ack delay where that stays above min
  Duration min = 0;       // smallest raw sample
  Duration smoothed = 0;  // EWMA, weight 1/8
  Duration meanDeviation = 0;

  Duration LatestRTT() const { return latest; }
  Duration MinRTT() const { return min; }
  Duration SmoothedRTT() const { return smoothed; }
  // Takes a sample (RFC 9002 section 5).
  void Update(Duration sample, Duration ackDelay);
};

struct AckedPacketInfo {
  PacketNumber packetNumber = 0;
  ByteCount bytesAcked = 0;
  Time receivedTime = 0;
};

struct LostPacketInfo {
  PacketNumber packetNumber = 0;
  ByteCount bytesLost = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  virtual Time TimeUntilSend(ByteCount bytesInFlight) = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                            bool ackEliciting) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) = 0;
  virtual void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // Never called by our sender; free behaviour.
  virtual bool InRecovery() const { return false; }
  virtual bool InSlowStart() const { return false; }
  virtual void OnRetransmissionTimeout(bool) {}
};
using ControllerPtr = std::unique_ptr<Controller>;

// Stops the process: a controller was asked to shrink its datagram size,
// which our sender never does.
[[noreturn]] void DecreasedDatagramSize(ByteCount from, ByteCount to);

// The token-bucket pacer in its three variants, told apart by these knobs.
struct PacerKind {
  Duration burstInterval;
  bool negativeBudgetIsHuge;  // the BBRv2 pacer replaces a negative refill by 2^62-1
  bool floatRefill;           // refill time in floating point (rounded up)
};
constexpr PacerKind kTuicPacer{2 * kMillisecond, false, true};
constexpr PacerKind kBbr2Pacer{4 * kMillisecond, true, false};
constexpr PacerKind kHysteriaPacer{2 * kMillisecond, false, true};

template <class RateFn>
class Pacer {
 public:
  Pacer(PacerKind kind, ByteCount maxDatagramSize, RateFn rate, ByteCount initialBudget)
      : kind_(kind), budgetAtLastSent_(initialBudget), maxDatagramSize_(maxDatagramSize), rate_(std::move(rate)) {}
  Pacer(PacerKind kind, ByteCount maxDatagramSize, RateFn rate)
      : kind_(kind), maxDatagramSize_(maxDatagramSize), rate_(std::move(rate)) {
    budgetAtLastSent_ = MaxBurstSize();
  }

  void SentPacket(Time sendTime, ByteCount size) {
    ByteCount budget = Budget(sendTime);
    budgetAtLastSent_ = size > budget ? 0 : budget - size;
    lastSentTime_ = sendTime;
  }
  ByteCount Budget(Time now) const {
    if (lastSentTime_ == 0) return MaxBurstSize();
    Int128 refill = static_cast<Int128>(rate_()) * (now - lastSentTime_) / kSecond;
    Int128 b = budgetAtLastSent_ + refill;
    if (kind_.negativeBudgetIsHuge && b < 0) b = (static_cast<Int128>(1) << 62) - 1;
    ByteCount cap = MaxBurstSize();
    return b > cap ? cap : static_cast<ByteCount>(b);
  }
  ByteCount MaxBurstSize() const {
    Int128 r = static_cast<Int128>(rate_()) * kind_.burstInterval / kSecond;
    ByteCount floor = 10 * maxDatagramSize_;
    return r > floor ? (r > std::numeric_limits<ByteCount>::max() ? std::numeric_limits<ByteCount>::max()
                                                                   : static_cast<ByteCount>(r))
                     : floor;
  }
  Time TimeUntilSend() const {
    if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
    std::int64_t rate = rate_();
    Duration wait = kMillisecond;
    if (rate > 0) {
      ByteCount missing = maxDatagramSize_ - budgetAtLastSent_;
      Duration need;
      if (kind_.floatRefill) {
        double d = static_cast<double>(missing) * 1e9 / static_cast<double>(rate);
        need = static_cast<Duration>(d);
        if (static_cast<double>(need) < d) ++need;
      } else {
        Int128 num = static_cast<Int128>(missing) * kSecond;
        need = static_cast<Duration>((num + rate - 1) / rate);
      }
      if (need > wait) wait = need;
    }
    return lastSentTime_ + wait;
  }
  // A datagram may go now. Once the budget ran dry the sender waits for
  // TimeUntilSend even if the refill reaches a datagram sooner: otherwise
  // every ACK would let one or two packets out, a wake-up of both ends per
  // ACK, instead of a burst per pacing step.
  bool Ready(Time now) const { return Budget(now) >= maxDatagramSize_ && now >= TimeUntilSend(); }
  void SetMaxDatagramSize(ByteCount s) { maxDatagramSize_ = s; }
  ByteCount budgetAtLastSent() const { return budgetAtLastSent_; }
  Time lastSentTime() const { return lastSentTime_; }

 private:
  PacerKind kind_;
  ByteCount budgetAtLastSent_ = 0;
  ByteCount maxDatagramSize_;
  Time lastSentTime_ = 0;
  RateFn rate_;
};

// The window ÷ smoothed RTT estimate of the CUBIC, NewReno and BBRv1 senders.
Bandwidth WindowBandwidth(ByteCount window, const RttStats* stats);

}  // namespace ostrel::transport::quic::congestion
