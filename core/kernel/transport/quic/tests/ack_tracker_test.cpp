#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/kernel/transport/quic/ack_tracker.hpp"

namespace ostrel::transport::quic {
namespace {

using congestion::kMillisecond;

// The ACK frame the tracker writes, parsed back.
Frame WrittenAck(AckTracker& t, congestion::Time now, bool withDelay, std::int64_t* largest = nullptr) {
  static std::array<std::uint8_t, 1500> buf;
  Writer w(buf);
  std::int64_t l = t.Write(w, now, withDelay);
  if (largest) *largest = l;
  Reader r(Bytes(buf.data(), w.size()));
  Frame f;
  EXPECT_TRUE(ParseFrame(r, f));
  return f;
}

std::string Ranges(const Frame& f) {
  std::string s;
  for (const auto& r : f.ranges) s += std::to_string(r.smallest) + "-" + std::to_string(r.largest) + " ";
  return s;
}

TEST(QuicAckTracker, RangesUnderReorderingAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> arrivals;
    std::string ranges;  // largest first
    std::int64_t largest;
  } cases[] = {
      {"in order", {0, 1, 2, 3}, "0-3 ", 3},
      {"a gap", {0, 1, 3, 4}, "3-4 0-1 ", 4},
      {"late packet fills the gap", {0, 2, 3, 1}, "0-3 ", 3},
      {"newest first", {5, 4, 3}, "3-5 ", 5},
      {"duplicates change nothing", {0, 0, 2, 2, 0}, "2-2 0-0 ", 2},
      {"two gaps, one closed late", {1, 3, 5, 4}, "3-5 1-1 ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckTracker t;
    for (std::uint64_t pn : c.arrivals)
      if (!t.Seen(pn)) t.OnReceived(pn, 0);
    t.OnProcessed(true, false, 0);
    std::int64_t largest = -2;
    Frame f = WrittenAck(t, 0, false, &largest);
    EXPECT_EQ(Ranges(f), c.ranges);
    EXPECT_EQ(largest, c.largest);
    EXPECT_EQ(t.largest(), c.largest);
  }
}

TEST(QuicAckTracker, SeenAndNewest) {
  AckTracker t;
  EXPECT_EQ(t.largest(), -1);
  EXPECT_TRUE(t.OnReceived(4, 0));
  EXPECT_FALSE(t.OnReceived(2, 0));  // late: not the newest
  EXPECT_TRUE(t.Seen(4));
  EXPECT_TRUE(t.Seen(2));
  EXPECT_FALSE(t.Seen(3));
  EXPECT_TRUE(t.OnReceived(9, 0));
}

// Only the newest ranges are kept: an ACK never grows past the limit, and
// what it drops is the oldest.
TEST(QuicAckTracker, KeepsTheNewestRanges) {
  AckTracker t;
  for (std::uint64_t i = 0; i < 2 * kMaxAckRanges; ++i) t.OnReceived(2 * i, 0);  // every other packet
  t.OnProcessed(false, false, 0);
  Frame f = WrittenAck(t, 0, false);
  ASSERT_EQ(f.ranges.size(), kMaxAckRanges);
  EXPECT_EQ(f.ranges.front().largest, 2 * (2 * kMaxAckRanges - 1));
  EXPECT_EQ(f.ranges.back().smallest, 2 * kMaxAckRanges);
}

// Every second ack-eliciting packet is acknowledged at once; one alone
// waits max_ack_delay; immediate ones (handshake, CE) go at once.
TEST(QuicAckTracker, WhenAnAckIsDue) {
  const congestion::Time t0 = 1000 * kMillisecond;
  {
    AckTracker t;
    t.OnReceived(0, t0);
    t.OnProcessed(true, false, t0);
    EXPECT_FALSE(t.AckDue(t0));
    EXPECT_EQ(t.Deadline(), t0 + kMaxAckDelay);
    EXPECT_TRUE(t.AckDue(t0 + kMaxAckDelay));
    t.OnReceived(1, t0 + kMillisecond);
    t.OnProcessed(true, false, t0 + kMillisecond);
    EXPECT_TRUE(t.AckDue(t0 + kMillisecond));
  }
  {
    AckTracker t;
    t.OnReceived(0, t0);
    t.OnProcessed(true, true, t0);
    EXPECT_TRUE(t.AckDue(t0));
  }
  {
    // Not ack-eliciting: acknowledged with the next ACK, never on its own.
    AckTracker t;
    t.OnReceived(0, t0);
    t.OnProcessed(false, true, t0);
    EXPECT_TRUE(t.Pending());
    EXPECT_FALSE(t.AckDue(t0 + 10 * kMaxAckDelay));
    EXPECT_EQ(t.Deadline(), 0);
  }
  {
    // Writing the ACK settles it; discarding the space forgets it.
    AckTracker t;
    t.OnReceived(0, t0);
    t.OnProcessed(true, true, t0);
    WrittenAck(t, t0, false);
    EXPECT_FALSE(t.Pending());
    EXPECT_FALSE(t.AckDue(t0 + kMaxAckDelay));
    t.OnReceived(1, t0);
    t.OnProcessed(true, true, t0);
    t.Discard();
    EXPECT_FALSE(t.AckDue(t0));
  }
}

// The delay field counts from the newest packet, in units of 2^exponent
// microseconds, and only where asked (1-RTT).
TEST(QuicAckTracker, AckDelayAndEcnCounts) {
  const congestion::Time t0 = 1000 * kMillisecond;
  AckTracker t;
  t.OnReceived(7, t0);
  t.OnReceived(3, t0 + 5 * kMillisecond);  // older, later: not what the delay counts from
  t.CountEcn(kEct0);
  t.CountEcn(kEct0);
  t.CountEcn(kCe);
  t.CountEcn(0);
  t.OnProcessed(true, true, t0);
  Frame f = WrittenAck(t, t0 + 8 * kMillisecond, true);
  EXPECT_EQ(f.value, (8000u >> kAckDelayExponent));
  ASSERT_TRUE(f.hasEcn);
  EXPECT_EQ(f.ecn[0], 2u);
  EXPECT_EQ(f.ecn[1], 0u);
  EXPECT_EQ(f.ecn[2], 1u);
  t.OnProcessed(true, true, t0);
  Frame g = WrittenAck(t, t0 + 8 * kMillisecond, false);
  EXPECT_EQ(g.value, 0u);
  AckTracker plain;
  plain.OnReceived(0, t0);
  plain.OnProcessed(true, true, t0);
  EXPECT_FALSE(WrittenAck(plain, t0, false).hasEcn);
}

}  // namespace
}  // namespace ostrel::transport::quic
