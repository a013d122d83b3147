#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/transport/quic/loss_recovery.hpp"

namespace ostrel::transport::quic {
namespace {

using congestion::kMillisecond;
using congestion::Time;

SentPacket At(Time t, std::uint32_t size = 1200) {
  SentPacket p;
  p.time = t;
  p.size = size;
  p.ackEliciting = p.inFlight = true;
  return p;
}

std::string Numbers(const std::vector<std::uint64_t>& v) {
  std::string s;
  for (auto n : v) s += std::to_string(n) + " ";
  return s;
}

// A driven clock: packets 0..n-1 sent 1 ms apart, an ACK for some of them,
// then loss detection at `now`.
TEST(QuicLossRecovery, PacketAndTimeThresholds) {
  const Time t0 = 1000 * kMillisecond;
  const congestion::Duration delay = 90 * kMillisecond;
  struct Case {
    const char* name;
    int sent;
    std::vector<AckRange> acked;  // largest first
    Time now;
    std::string lost;
    Time lossTime;  // 0: no timer
  } cases[] = {
      {"three later packets acknowledged", 5, {{4, 4}, {2, 3}}, t0 + 5 * kMillisecond, "0 1 ", 0},
      {"two later only: a time threshold wait", 3, {{2, 2}}, t0 + 3 * kMillisecond, "",
       t0 + delay},  // packet 0 was sent at t0
      {"the wait passed", 3, {{2, 2}}, t0 + kMillisecond + delay, "0 1 ", 0},
      {"the wait passed for one", 3, {{2, 2}}, t0 + delay, "0 ", t0 + kMillisecond + delay},
      {"packet threshold then time", 6, {{5, 5}}, t0 + 6 * kMillisecond, "0 1 2 ", t0 + 3 * kMillisecond + delay},
      {"nothing below the largest", 3, {{0, 0}}, t0 + 10 * delay, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentLedger l;
    for (int i = 0; i < c.sent; ++i) l.OnSent(l.TakePn(), At(t0 + i * kMillisecond));
    SentLedger::Acked acked;
    EXPECT_TRUE(l.TakeAcked(c.acked, acked));
    std::vector<std::uint64_t> lost;
    l.DetectLost(c.now, delay, [&](SentPacket& p) { lost.push_back(static_cast<std::uint64_t>((p.time - t0) / kMillisecond)); });
    EXPECT_EQ(Numbers(lost), c.lost);
    EXPECT_EQ(l.lossTime(), c.lossTime);
  }
}

TEST(QuicLossRecovery, AcknowledgementsTakeRecords) {
  SentLedger l;
  for (int i = 0; i < 6; ++i) l.OnSent(l.TakePn(), At(i));
  SentLedger::Acked acked;
  EXPECT_TRUE(l.TakeAcked({{4, 5}, {1, 2}}, acked));
  ASSERT_EQ(acked.size(), 4u);
  EXPECT_EQ(acked.front().first, 1u);  // lowest first, the largest last
  EXPECT_EQ(acked.back().first, 5u);
  EXPECT_EQ(l.largestAcked(), 5);
  // The same ACK again: nothing new, the largest does not grow.
  acked.clear();
  EXPECT_FALSE(l.TakeAcked({{4, 5}, {1, 2}}, acked));
  EXPECT_TRUE(acked.empty());
  // An older ACK for what is left.
  EXPECT_FALSE(l.TakeAcked({{0, 3}}, acked));
  EXPECT_EQ(acked.size(), 2u);
  EXPECT_EQ(l.largestAcked(), 5);
  EXPECT_FALSE(l.AnyAckEliciting());
  EXPECT_EQ(l.nextPn(), 6u);
}

TEST(QuicLossRecovery, ClearReturnsBytesInFlight) {
  SentLedger l;
  l.OnSent(l.TakePn(), At(1, 1000));
  SentPacket ackOnly = At(2, 50);
  ackOnly.inFlight = false;
  l.OnSent(l.TakePn(), ackOnly);
  l.SetProbes(2);
  l.OnSent(l.TakePn(), At(3, 700));  // a probe sent
  EXPECT_EQ(l.probes(), 1);
  EXPECT_EQ(l.lastAckElicitingSent(), 3);
  EXPECT_EQ(l.Discard(), 1700);
  EXPECT_EQ(l.probes(), 0);
  EXPECT_TRUE(l.packets().empty());
  EXPECT_EQ(l.nextPn(), 3u);  // numbers are never reused
}

TEST(QuicLossRecovery, TimeoutsFromTheRttEstimate) {
  congestion::RttStats none;
  // Before any sample: 9/8 of the initial RTT; PTO of initial RTT and half of it as deviation.
  EXPECT_EQ(LossDelay(none), kInitialRtt * 9 / 8);
  EXPECT_EQ(ProbeTimeout(none, 0), kInitialRtt + 4 * (kInitialRtt / 2));
  congestion::RttStats r;
  r.Update(100 * kMillisecond, 0);
  EXPECT_EQ(LossDelay(r), 100 * kMillisecond * 9 / 8);
  EXPECT_EQ(ProbeTimeout(r, 25 * kMillisecond), r.smoothed + 4 * r.meanDeviation + 25 * kMillisecond);
  // The time threshold never goes below the timer granularity.
  congestion::RttStats tiny;
  tiny.latest = tiny.smoothed = 100;
  EXPECT_EQ(LossDelay(tiny), kMillisecond);
  EXPECT_EQ(ProbeTimeout(tiny, 0), 100 + kMillisecond);
}

}  // namespace
}  // namespace ostrel::transport::quic
