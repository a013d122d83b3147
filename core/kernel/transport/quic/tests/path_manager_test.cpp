/*
 * Checks two state machines by calling them directly, with made-up times and no connection.
 * EcnValidator counts marked packets sent in each packet number space and compares them with the
 * counts in the peer's ACKs to decide whether marking may go on. PathManager issues path
 * challenges, switches the current path when the right response arrives or the probe times out,
 * and queues answers to the peer's challenges.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/kernel/transport/quic/path_manager.hpp"

namespace ostrel::transport::quic {
namespace {

using congestion::kMillisecond;
using State = EcnValidator::State;

// Fills in only the ECN part of an ACK; how many marked packets it newly acknowledges goes to
// OnAck separately.
Frame AckWith(std::uint64_t ect0, std::uint64_t ect1, std::uint64_t ce) {
  Frame f;
  f.type = FrameType::AckEcn;
  f.hasEcn = true;
  f.ecn[0] = ect0;
  f.ecn[1] = ect1;
  f.ecn[2] = ce;
  return f;
}

// Five marked packets sent, then the peer's report of them.
TEST(QuicPathManager, EcnValidationOfThePeersCounts) {
  struct Case {
    const char* name;
    Frame ack;
    std::uint64_t newlyMarked;
    State state;
    bool congested;
  } cases[] = {
      {"all arrived as ECT(0)", AckWith(5, 0, 0), 5, State::Capable, false},
      {"one marked CE", AckWith(4, 0, 1), 5, State::Capable, true},
      {"ECT(1), which we never send", AckWith(4, 1, 0), 5, State::Failed, false},
      {"more marks than we sent", AckWith(6, 0, 0), 5, State::Failed, false},
      {"fewer marks than newly acknowledged", AckWith(3, 0, 0), 5, State::Failed, false},
      {"no counts for marked packets", Frame{}, 5, State::Failed, false},
      {"no counts, nothing marked acknowledged", Frame{}, 0, State::Unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EcnValidator v;
    for (int i = 0; i < 5; ++i) v.OnSentMarked(PnSpace::Application);
    // The rest of the trial goes out in another space, so the state moves on while Application
    // still has just 5 marked packets. That is why a report of 6 there is too many.
    for (std::uint64_t i = 5; i < EcnValidator::kTestPackets; ++i) v.OnSentMarked(PnSpace::Handshake);
    EXPECT_EQ(v.state(), State::Unknown);  // the trial packets are out
    EXPECT_EQ(v.OnAck(PnSpace::Application, c.ack, c.newlyMarked), c.congested);
    EXPECT_EQ(v.state(), c.state);
  }
}

TEST(QuicPathManager, EcnCountsOnlyGrowAndFailureSticks) {
  EcnValidator v;
  for (int i = 0; i < 4; ++i) v.OnSentMarked(PnSpace::Application);
  EXPECT_TRUE(v.Marks(true));
  EXPECT_FALSE(v.Marks(false));  // not before the handshake is confirmed
  // The counts 2 + 1 cover the 3 newly acknowledged packets, and CE rising from 0 to 1 signals
  // congestion.
  EXPECT_TRUE(v.OnAck(PnSpace::Application, AckWith(2, 0, 1), 3));
  EXPECT_FALSE(v.OnAck(PnSpace::Application, AckWith(3, 0, 1), 1));  // no new CE: no new event
  EXPECT_EQ(v.reported(PnSpace::Application).ect0, 3u);
  EXPECT_FALSE(v.OnAck(PnSpace::Application, AckWith(2, 0, 1), 0));  // went down
  EXPECT_EQ(v.state(), State::Failed);
  EXPECT_FALSE(v.Marks(true));
  // CE rises from 1 to 2 here, yet after failure the counts no longer signal congestion.
  EXPECT_FALSE(v.OnAck(PnSpace::Application, AckWith(4, 0, 2), 1));
  v.Reset();  // a new path tries again
  EXPECT_EQ(v.state(), State::Testing);
  // Unlike a failed validation, Disable outlasts Reset.
  v.Disable();
  v.Reset();
  EXPECT_EQ(v.state(), State::Failed);
}

TEST(QuicPathManager, MarkedPacketsLostOnTrial) {
  EcnValidator v;
  for (std::uint64_t i = 0; i < EcnValidator::kTestPackets; ++i) v.OnSentMarked(PnSpace::Application);
  // One packet short of the whole trial: while one may still arrive, the path is not given up.
  for (std::uint64_t i = 0; i + 1 < EcnValidator::kTestPackets; ++i) v.OnMarkedLost();
  EXPECT_EQ(v.state(), State::Unknown);
  v.OnMarkedLost();
  EXPECT_EQ(v.state(), State::Failed);
}

TEST(QuicPathManager, ValidationOfANewPath) {
  const congestion::Time t0 = 1000 * kMillisecond;
  PathManager p;
  p.OnDatagram(7, 300, t0);  // from a new path
  p.StartProbe(7, t0, 100 * kMillisecond, false);
  ASSERT_TRUE(p.probe());
  EXPECT_EQ(p.probe()->rx, 300u);  // the datagram that showed the path counts for its budget
  EXPECT_EQ(p.NextProbePath(t0), std::optional<std::uint64_t>(7));
  std::uint8_t buf[64];
  Writer w(buf);
  // Writing the challenge at t0 sets the next one for t0 + 10 ms, the interval passed here.
  p.WriteFrames(w, 7, t0, 10 * kMillisecond);
  EXPECT_FALSE(p.NextProbePath(t0 + kMillisecond));  // the next challenge waits
  EXPECT_EQ(p.NextProbePath(t0 + 10 * kMillisecond), std::optional<std::uint64_t>(7));
  Reader r(Bytes(buf, w.size()));
  Frame f;
  ASSERT_TRUE(ParseFrame(r, f));
  ASSERT_EQ(f.type, FrameType::PathChallenge);
  std::uint8_t wrong[8] = {};
  // A mismatched response leaves the probe open, so the right one can still complete it.
  EXPECT_FALSE(p.OnResponse(Bytes(wrong, 8)));
  EXPECT_TRUE(p.OnResponse(f.data));
  EXPECT_TRUE(p.Validated());
  EXPECT_EQ(p.current(), 7u);
  EXPECT_FALSE(p.probe());
}

TEST(QuicPathManager, AFailedProbeRevertsOnlyWhenAsked) {
  const congestion::Time t0 = 1000 * kMillisecond;
  for (bool revert : {false, true}) {
    SCOPED_TRACE(revert);
    PathManager p;
    p.Set(1);
    // Path 1 is still current when the probe starts, and it is the one a revert goes back to.
    p.StartProbe(2, t0, 50 * kMillisecond, revert);
    p.Set(2);  // a client moves at once
    p.OnTimer(t0 + 49 * kMillisecond);
    EXPECT_TRUE(p.probe());
    p.OnTimer(t0 + 50 * kMillisecond);
    EXPECT_FALSE(p.probe());
    EXPECT_EQ(p.current(), revert ? 1u : 2u);
  }
}

// A challenge is answered on the path it came by, and at most four wait.
TEST(QuicPathManager, ResponsesGoBackOnTheirPath) {
  PathManager p;
  std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // OnChallenge takes no path, so this datagram must come first to tie the challenges to path 3.
  p.OnDatagram(3, 100, 0);
  for (int i = 0; i < 6; ++i) p.OnChallenge(Bytes(data, 8));
  EXPECT_EQ(p.NextProbePath(0), std::optional<std::uint64_t>(3));
  std::uint8_t buf[200];
  Writer other(buf);
  // Writing for path 4 must not use up the answers owed to path 3; the next write still yields all
  // 36 bytes.
  p.WriteFrames(other, 4, 0, kMillisecond);
  EXPECT_EQ(other.size(), 0u);
  Writer w(buf);
  p.WriteFrames(w, 3, 0, kMillisecond);
  EXPECT_EQ(w.size(), 4u * 9);  // four PATH_RESPONSE frames of 9 bytes
  EXPECT_FALSE(p.NextProbePath(0));
}

}  // namespace
}  // namespace ostrel::transport::quic
