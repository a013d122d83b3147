/*
 * Tests both sides of connection ID bookkeeping: PeerCids for the IDs the peer gave us, LocalCids
 * for those we issued. Frames are fed in as direct calls, and the tests then look at the ID in
 * use, the retired sequence numbers, the spares, the reset tokens and the errors. IDs and tokens
 * repeat one byte, mostly the sequence number, so an expected ID can be named by a small number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/transport/quic/cid_manager.hpp"
#include "core/kernel/transport/quic/constants.hpp"

namespace ostrel::transport::quic {
namespace {

ConnectionId Id(std::uint8_t v) {
  std::uint8_t b[8] = {v, v, v, v, v, v, v, v};
  return ConnectionId(Bytes(b, 8));
}

ResetToken Token(std::uint8_t v) {
  ResetToken t;
  t.fill(v);
  return t;
}

struct NewId {
  std::uint64_t seq, retirePriorTo;
};

// Keeps the order of the queue, so the expected strings check that as well: "1 0 " does not match
// "0 1 ".
std::string Retired(PeerCids& p) {
  std::string s;
  for (auto n : p.retireQueue()) s += std::to_string(n) + " ";
  return s;
}

// NEW_CONNECTION_ID frames in turn, from a peer whose first ID is 0x00
// (sequence 0); the ID in use after them and what we retire.
TEST(QuicCidManager, RetirePriorTo) {
  // In the third case, frame 3 asks to retire everything below 2: the spare 1 is queued first,
  // then 0, which was in use; 2 takes over and 3 stays as the one spare.
  struct Case {
    const char* name;
    std::vector<NewId> frames;
    std::uint8_t current;
    std::string retired;
    std::size_t spare;
  } cases[] = {
      {"spares kept", {{1, 0}, {2, 0}}, 0, "", 2},
      {"retire prior to 1 moves off the first", {{1, 0}, {2, 1}}, 1, "0 ", 1},
      {"retire prior to 2 drops a spare too", {{1, 0}, {2, 0}, {3, 2}}, 2, "1 0 ", 1},
      {"an old sequence arrives after the cut", {{2, 2}, {1, 0}}, 2, "0 1 ", 0},
      {"the same frame twice", {{1, 0}, {1, 0}}, 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerCids p;
    p.Set(Id(0));
    for (const auto& f : c.frames) {
      auto tok = Token(static_cast<std::uint8_t>(f.seq));
      // ID and token both follow from the sequence number, so a repeated frame is identical and
      // has to be accepted without adding a spare.
      EXPECT_FALSE(p.OnNew(f.seq, f.retirePriorTo, Id(static_cast<std::uint8_t>(f.seq)), Bytes(tok.data(), 16), 8));
    }
    EXPECT_TRUE(p.current() == Id(c.current));
    EXPECT_EQ(Retired(p), c.retired);
    EXPECT_EQ(p.Spare(), c.spare);
  }
}

TEST(QuicCidManager, PeerFaults) {
  auto t1 = Token(1), t9 = Token(9);
  {
    PeerCids p;
    p.Set(Id(0));
    ASSERT_FALSE(p.OnNew(1, 0, Id(1), Bytes(t1.data(), 16), 8));
    auto e = p.OnNew(1, 0, Id(7), Bytes(t1.data(), 16), 8);  // same sequence, another ID
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kProtocolViolation);
    e = p.OnNew(1, 0, Id(1), Bytes(t9.data(), 16), 8);  // same sequence, another token
    ASSERT_TRUE(e);
  }
  {
    // Over active_connection_id_limit (the first ID counts).
    PeerCids p;
    // With a limit of 2, the first ID and sequence 1 fill it, so sequence 2 is one too many.
    p.Set(Id(0));
    ASSERT_FALSE(p.OnNew(1, 0, Id(1), Bytes(t1.data(), 16), 2));
    auto e = p.OnNew(2, 0, Id(2), Bytes(t1.data(), 16), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kConnectionIdLimitError);
  }
  {
    PeerCids p;  // a zero-length ID cannot be replaced
    auto e = p.OnNew(1, 0, Id(1), Bytes(t1.data(), 16), 8);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kProtocolViolation);
  }
}

// Moving to a spare ID swaps the reset token a stateless reset is matched by.
TEST(QuicCidManager, ResetTokensFollowTheIdInUse) {
  PeerCids p;
  p.Set(Id(0));
  p.SetFirstToken(Token(0xa0));
  auto t1 = Token(1);
  ASSERT_FALSE(p.OnNew(1, 0, Id(1), Bytes(t1.data(), 16), 8));
  EXPECT_TRUE(p.IsStatelessReset(Token(0xa0).data()));
  EXPECT_FALSE(p.IsStatelessReset(t1.data()));
  ASSERT_TRUE(p.UseSpare());
  EXPECT_TRUE(p.current() == Id(1));
  EXPECT_FALSE(p.IsStatelessReset(Token(0xa0).data()));
  EXPECT_TRUE(p.IsStatelessReset(t1.data()));
  EXPECT_EQ(Retired(p), "0 ");
  // The only spare is now in use, so a second move has to fail.
  EXPECT_FALSE(p.UseSpare());
}

TEST(QuicCidManager, LocalIssueAndRetire) {
  LocalCids l;
  l.Init(Id(0));
  std::uint8_t next = 0x10;
  // The count includes the first ID, so 3 creates two new ones to announce. The callback supplies
  // their tokens, starting with 0x10 for sequence 1.
  l.Issue(3, [&](const ConnectionId&) { return Token(next++); });
  EXPECT_EQ(l.all().size(), 3u);
  EXPECT_EQ(l.toAnnounce().size(), 2u);
  ASSERT_TRUE(l.Find(1));
  EXPECT_EQ(l.Find(1)->token, Token(0x10));
  ConnectionId one = l.Find(1)->cid;
  // The cases share one LocalCids and must run in this order: "again" needs sequence 1 already
  // retired by "a spare". A repeat is neither an error nor a second retirement.
  struct Case {
    const char* name;
    std::uint64_t seq;
    ConnectionId packetDcid;
    bool error, retired;
  } cases[] = {
      {"never issued", 5, Id(0), true, false},
      {"the one the packet came on", 1, one, true, false},
      {"a spare", 1, Id(0), false, true},
      {"again", 1, Id(0), false, false},
      {"the first", 0, one, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so the cases that expect false also prove that OnRetire writes it.
    bool retired = true;
    auto e = l.OnRetire(c.seq, c.packetDcid, retired);
    EXPECT_EQ(e.has_value(), c.error);
    EXPECT_EQ(retired, c.retired);
  }
  auto gone = l.TakeRetired();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_TRUE(gone[0] == one);
  EXPECT_TRUE(gone[1] == Id(0));
  EXPECT_EQ(l.all().size(), 1u);
  // Topped up to three again, with new sequence numbers.
  l.Issue(3, {});
  EXPECT_EQ(l.all().size(), 3u);
  // Only sequence 2 was left, so the two new IDs are 3 and 4; retired numbers are not reused.
  EXPECT_TRUE(l.Find(3) && l.Find(4));
  // A lost announcement goes again only while the ID is active.
  l.toAnnounce().clear();
  // Sequence 1 was retired above and must be ignored, which leaves 3 as the only one to announce.
  l.Reannounce(1);
  l.Reannounce(3);
  EXPECT_EQ(l.toAnnounce().size(), 1u);
  EXPECT_EQ(*l.toAnnounce().begin(), 3u);
}

}  // namespace
}  // namespace ostrel::transport::quic
