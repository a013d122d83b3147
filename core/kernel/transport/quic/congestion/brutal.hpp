// The fixed-rate sender: paces at a target rate raised by the observed loss,
// with a window of one and a half target-rate round trips.
#pragma once

#include "core/kernel/transport/quic/congestion/controller.hpp"

namespace ostrel::transport::quic::congestion {

// Acknowledged and lost packets are counted in slots by second, and their ratio becomes ackRate_.
// That one value feeds both the pacer and the window; it stays at 1.0 below 50 counted packets and
// does not fall under 0.8.
class BrutalSender final : public Controller {
 public:
  explicit BrutalSender(std::uint64_t bps);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Ready(now); }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(Time sentTime, ByteCount, PacketNumber, ByteCount bytes, bool ackEliciting) override {
    if (ackEliciting) pacer_.SentPacket(sentTime, bytes);  // ACKs alone are not paced
  }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override {
    maxDatagramSize_ = size;
    pacer_.SetMaxDatagramSize(size);
  }

  double ackRate() const { return ackRate_; }
  // The floor of 0.8 limits the raise to a quarter: 1,000,000 becomes at most 1,250,000.
  std::int64_t PacerRate() const { return static_cast<std::int64_t>(static_cast<double>(bps_) / ackRate_); }
  const auto& pacer() const { return pacer_; }

 private:
  struct PktInfo {
    std::int64_t timestamp = 0;
    std::uint64_t ackCount = 0, lossCount = 0;
  };
  // Lets the pacer read the current rate on demand. It holds a plain pointer, so the sender must
  // stay at its address.
  struct Rate {
    const BrutalSender* s;
    std::int64_t operator()() const { return s->PacerRate(); }
  };
  void UpdateAckRate(std::int64_t t);

  // Null until provided; the window then falls back to a fixed size.
  const RttStats* rttStats_ = nullptr;
  std::uint64_t bps_;
  ByteCount maxDatagramSize_ = 1252;
  Pacer<Rate> pacer_;
  // Indexed by second modulo five, so a new second overwrites the one five earlier.
  PktInfo slots_[5];
  double ackRate_ = 1.0;
};

}  // namespace ostrel::transport::quic::congestion
