#include <gtest/gtest.h>

#include <vector>

#include "core/kernel/transport/quic/congestion/bbr.hpp"
#include "core/kernel/transport/quic/congestion/bbr2.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"
#include "core/kernel/transport/quic/congestion/cubic.hpp"
#include "core/kernel/transport/quic/congestion/select.hpp"

namespace ostrel::transport::quic::congestion {
namespace {

constexpr Time kT0 = 1000 * kSecond;

// --- pacer -----------------------------------------------------------------

struct FixedRate {
  std::int64_t* r;
  std::int64_t operator()() const { return *r; }
};

TEST(QuicPacer, BudgetAndWaits) {
  std::int64_t rate = 1'000'000;
  Pacer<FixedRate> p(kTuicPacer, 1252, FixedRate{&rate});
  // Before the first send the budget is a full burst: ten datagrams here.
  EXPECT_EQ(p.Budget(kT0), 12520);
  // A send larger than the budget leaves 0, not a negative budget.
  p.SentPacket(kT0, 12520 - 500);
  p.SentPacket(kT0, 1252);
  EXPECT_EQ(p.budgetAtLastSent(), 0);
  struct Case {
    std::int64_t rate;
    Duration want;
  } cases[] = {{1'000'000, kMillisecond}, {100'000, 2'520'000}, {0, kMillisecond}};
  for (const auto& c : cases) {
    rate = 1'000'000'000;
    Pacer<FixedRate> q(kTuicPacer, 1252, FixedRate{&rate});
    q.SentPacket(kT0, q.Budget(kT0) - 1000);  // leaves 1,000 bytes
    ASSERT_EQ(q.budgetAtLastSent(), 1000);
    rate = c.rate;
    EXPECT_EQ(q.TimeUntilSend(), kT0 + c.want) << c.rate;
  }
}

// Once the budget ran dry, a refill that reaches one datagram before the
// pacing step ends lets nothing out: an ACK arriving meanwhile must not
// release packets one or two at a time.
TEST(QuicPacer, ADryBudgetWaitsForTheStep) {
  std::int64_t rate = 10'000'000;  // 10 kB per millisecond
  Pacer<FixedRate> p(kHysteriaPacer, 1252, FixedRate{&rate});
  EXPECT_TRUE(p.Ready(kT0));
  p.SentPacket(kT0, p.Budget(kT0));  // the whole burst at once
  struct Case {
    Duration after;
    bool ready;
  } cases[] = {{0, false}, {200'000, false}, {kMillisecond - 1, false}, {kMillisecond, true}, {5 * kMillisecond, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(p.Budget(kT0 + c.after) >= 1252, c.after >= 200'000) << c.after;  // the refill alone would allow it
    EXPECT_EQ(p.Ready(kT0 + c.after), c.ready) << c.after;
  }
  // With budget left the pacer does not wait.
  Pacer<FixedRate> q(kHysteriaPacer, 1252, FixedRate{&rate});
  q.SentPacket(kT0, 1252);
  EXPECT_TRUE(q.Ready(kT0));
  // The controllers answer with it.
  BrutalSender b(10'000'000);
  b.OnPacketSent(kT0, 0, 1, 1'000'000, true);
  EXPECT_FALSE(b.HasPacingBudget(kT0 + 500'000));
  EXPECT_TRUE(b.HasPacingBudget(kT0 + kMillisecond));
}

TEST(QuicPacer, Bbr2FloorsItsRate) {
  Bbr2Sender s(1252, 32 * 1252, 20000 * 1252, "standard");
  // Before any sample the rate comes from the initial window and 100 ms.
  EXPECT_EQ(s.PacingRate(), static_cast<Bandwidth>(2.885 * (32 * 1252 * 1'000'000'000ull / (100 * kMillisecond) * 8)));
  RttStats rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_GE(s.BandwidthForPacer(), 65536);
}

// --- CUBIC and NewReno -------------------------------------------------------

struct CubicFixture {
  explicit CubicFixture(bool reno, ByteCount window = 100000) : s(reno, 1252, window, 20000 * 1252) {
    rtt.Update(40 * kMillisecond, 0);
    s.SetRTTStatsProvider(&rtt);
  }
  void Send(int n, ByteCount inflight = 0) {
    for (int i = 0; i < n; ++i) s.OnPacketSent(now, inflight, pn++, 1252, true);
  }
  RttStats rtt;
  CubicSender s;
  PacketNumber pn = 1;
  Time now = kT0;
};

TEST(QuicCubic, OneReductionPerWindow) {
  for (bool reno : {true, false}) {
    CubicFixture f(reno);
    f.Send(10);
    f.s.OnCongestionEvent(3, 1252, 10 * 1252);
    EXPECT_EQ(f.s.GetCongestionWindow(), 70000) << reno;
    // A second packet sent before the reduction changes nothing.
    f.s.OnCongestionEvent(5, 1252, 9 * 1252);
    EXPECT_EQ(f.s.GetCongestionWindow(), 70000);
    if (!reno) { EXPECT_EQ(f.s.cubic().lastMaxCongestionWindow(), 100000); }
  }
}

TEST(QuicCubic, FastConvergenceAndFloor) {
  CubicFixture f(false);
  f.Send(10);
  f.s.OnCongestionEvent(3, 1252, 0);  // 100,000 → 70,000, last max 100,000
  f.Send(10);
  f.s.OnCongestionEvent(f.pn - 1, 1252, 0);  // 70,000 is more than 1,280 below 100,000
  EXPECT_EQ(f.s.cubic().lastMaxCongestionWindow(), 59500);  // 0.85 × 70,000
  EXPECT_EQ(f.s.GetCongestionWindow(), 49000);
  CubicFixture g(true, 3000);
  g.Send(3);
  g.s.OnCongestionEvent(2, 1252, 0);
  EXPECT_EQ(g.s.GetCongestionWindow(), 2 * 1252);
}

TEST(QuicCubic, SlowStartAddsOneDatagramPerAck) {
  CubicFixture f(false, 32 * 1252);
  f.Send(32, 0);
  ByteCount before = f.s.GetCongestionWindow();
  // Window-limited: the flight fills the window.
  f.s.OnPacketAcked(1, 500, 32 * 1252, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), before + 1252);
  // Not window-limited: nothing grows.
  f.s.OnPacketAcked(2, 1252, 1252, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), before + 1252);
}

TEST(QuicCubic, NeverAboveTheCap) {
  CubicFixture f(true, 20000 * 1252 - 1252);
  f.Send(2);
  for (int i = 0; i < 5; ++i) f.s.OnPacketAcked(1 + i, 1252, 30000 * 1252, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), 20000 * 1252);
}

TEST(QuicCubic, HybridSlowStartThresholds) {
  struct Case {
    Duration minRtt;
    Duration threshold;
  } cases[] = {{40 * kMillisecond, 5 * kMillisecond}, {10 * kMillisecond, 4 * kMillisecond},
               {200 * kMillisecond, 16 * kMillisecond}};
  for (const auto& c : cases) {
    for (Duration extra : {Duration{0}, Duration{1000}}) {
      HybridSlowStart h;
      bool exit = false;
      for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(c.minRtt + c.threshold + extra, c.minRtt, 100);
      EXPECT_EQ(exit, extra > 0) << c.minRtt;
    }
  }
  // Found with a small window: false now, true at every later check.
  HybridSlowStart h;
  bool exit = true;
  for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(50 * kMillisecond, 10 * kMillisecond, 8);
  EXPECT_FALSE(exit);
  EXPECT_TRUE(h.hystartFound());
  EXPECT_TRUE(h.ShouldExitSlowStart(0, 10 * kMillisecond, 2));
}

TEST(QuicCubic, DatagramSizeRescalesTheMinimumWindow) {
  CubicFixture f(true, 3000);
  f.Send(3);
  f.s.OnCongestionEvent(2, 1252, 0);
  ASSERT_EQ(f.s.GetCongestionWindow(), 2504);
  f.s.SetMaxDatagramSize(1400);
  EXPECT_EQ(f.s.GetCongestionWindow(), 2800);
  EXPECT_DEATH(f.s.SetMaxDatagramSize(1300), "congestion BUG: decreased max datagram size from 1400 to 1300");
}

// --- selection -------------------------------------------------------------------

// A receiver sends a stream of ACKs; were they paced, its window updates
// would wait behind them for as long as the data keeps coming.
TEST(QuicPacer, AcksAloneSpendNoBudget) {
  for (const char* name : {"cubic", "bbr", "bbr_ostrel_v1", "brutal"}) {
    ControllerPtr cc = std::string(name) == "brutal" ? std::make_unique<BrutalSender>(100'000)
                                                     : NewController(name, 1252, 0, "standard");
    RttStats rtt;
    rtt.Update(100 * kMillisecond, 0);
    cc->SetRTTStatsProvider(&rtt);
    for (PacketNumber pn = 0; pn < 1000; ++pn) cc->OnPacketSent(kT0, 0, pn, 50, false);
    EXPECT_TRUE(cc->HasPacingBudget(kT0)) << name;
    cc->OnPacketSent(kT0, 0, 1000, 1'000'000, true);
    EXPECT_FALSE(cc->HasPacingBudget(kT0)) << name;
  }
}

TEST(QuicCongestionSelect, NamesAndWindows) {
  struct Case {
    const char* name;
    ByteCount w;
    ByteCount window;  // -1: no controller
  } cases[] = {
      {"cubic", 0, 40064},      {"cubic", 100, 40064},    {"new_reno", 7, 40064},
      {"bbr", 0, 32 * 1252},    {"bbr", 10, 10 * 1252},   {"bbr_ostrel_v2", 10, 10 * 1252},
      {"bbr_ostrel_v1", 0, 40960}, {"BBR", 0, -1},        {"bbr_ostrel", 0, -1},
      {"", 0, -1},
  };
  for (const auto& c : cases) {
    auto cc = NewController(c.name, 1252, c.w, "standard");
    if (c.window < 0) {
      EXPECT_FALSE(cc) << c.name;
      continue;
    }
    ASSERT_TRUE(cc) << c.name;
    EXPECT_EQ(cc->GetCongestionWindow(), c.window) << c.name << " " << c.w;
  }
  auto bbr = NewController("bbr", 1252, 0, "aggressive");
  EXPECT_EQ(static_cast<Bbr2Sender*>(bbr.get())->highGain(), 3.0);
}

// --- Brutal -------------------------------------------------------------------

TEST(QuicBrutal, WindowFollowsRttAndAckRate) {
  BrutalSender b(1'250'000);
  EXPECT_EQ(b.GetCongestionWindow(), 10240);
  RttStats rtt;
  rtt.latest = rtt.smoothed = 100 * kMillisecond;
  b.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(b.GetCongestionWindow(), 187500);
  EXPECT_EQ(b.PacerRate(), 1'250'000);
  struct Case {
    int acked, lost;
    double rate;
  } cases[] = {{40, 10, 0.8}, {30, 30, 0.8}, {30, 19, 1.0}, {50, 0, 1.0}};
  for (const auto& c : cases) {
    BrutalSender s(1'250'000);
    s.SetRTTStatsProvider(&rtt);
    std::vector<AckedPacketInfo> a(c.acked);
    std::vector<LostPacketInfo> l(c.lost);
    s.OnCongestionEventEx(0, kT0, a, l);
    EXPECT_DOUBLE_EQ(s.ackRate(), c.rate) << c.acked << "/" << c.lost;
  }
  BrutalSender s(1'250'000);
  s.SetRTTStatsProvider(&rtt);
  std::vector<AckedPacketInfo> a(40);
  std::vector<LostPacketInfo> l(10);
  s.OnCongestionEventEx(0, kT0, a, l);
  EXPECT_EQ(s.GetCongestionWindow(), 234375);
  EXPECT_EQ(s.PacerRate(), 1'562'500);
  // Two events in one second share a slot; five seconds later it is reused.
  BrutalSender t(1000);
  t.SetRTTStatsProvider(&rtt);
  std::vector<AckedPacketInfo> a30(30);
  std::vector<LostPacketInfo> l15(15);
  t.OnCongestionEventEx(0, kT0, a30, {});
  t.OnCongestionEventEx(0, kT0 + kSecond / 2, {}, l15);
  EXPECT_DOUBLE_EQ(t.ackRate(), 30.0 / 45 < 0.8 ? 1.0 : 1.0);  // 45 packets: below the sample minimum
  std::vector<LostPacketInfo> l5(5);
  t.OnCongestionEventEx(0, kT0 + kSecond / 2, {}, l5);
  EXPECT_DOUBLE_EQ(t.ackRate(), 0.8);  // 30 of 50
  t.OnCongestionEventEx(0, kT0 + 5 * kSecond, a30, {});
  EXPECT_DOUBLE_EQ(t.ackRate(), 1.0);  // the old slot was overwritten
  // The larger of latest and smoothed RTT sizes the window.
  RttStats mixed;
  mixed.latest = 120 * kMillisecond;
  mixed.smoothed = 80 * kMillisecond;
  BrutalSender m(1'250'000);
  m.SetRTTStatsProvider(&mixed);
  EXPECT_EQ(m.GetCongestionWindow(), 225000);
  // A zero target rate: no window, and the pacer waits 1 ms.
  BrutalSender z(0);
  z.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(z.GetCongestionWindow(), 0);
  z.OnPacketSent(kT0, 0, 1, 12520, true);
  EXPECT_EQ(z.TimeUntilSend(0), kT0 + kMillisecond);
}

// On a path of microseconds 1.5 RTTs at the rate is a few packets; the
// window still holds a burst of the pacer, or sending would be clocked by
// ACKs instead of paced. A long path keeps the RTT-sized window.
TEST(QuicBrutal, AShortPathStillHoldsAPacerBurst) {
  struct Case {
    Duration rtt;
    std::uint64_t bps;
    ByteCount want;
  } cases[] = {
      {100'000, 50'000'000, 100'000},           // 7,500 from the RTT; 2 ms at the rate
      {100'000, 1'000'000, 12'520},             // ten datagrams at least
      {100 * kMillisecond, 50'000'000, 7'500'000},
  };
  for (const auto& c : cases) {
    RttStats rtt;
    rtt.latest = rtt.smoothed = c.rtt;
    BrutalSender s(c.bps);
    s.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s.GetCongestionWindow(), c.want) << c.rtt << " " << c.bps;
  }
}

// --- BBRv2 sampler pieces --------------------------------------------------------

TEST(QuicBbr2Queue, EmplaceGapsAndRemoval) {
  PacketNumberIndexedQueue<int> q(256);
  EXPECT_TRUE(q.Emplace(7, 70));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_EQ(q.GetEntry(8), nullptr);
  EXPECT_EQ(*q.GetEntry(10), 100);
  EXPECT_FALSE(q.Emplace(9, 90));  // not above the last packet
  EXPECT_FALSE(q.Emplace(kInvalidPacketNumber, 1));
  EXPECT_EQ(q.LastPacket(), 10);
  q.RemoveUpTo(10);
  EXPECT_EQ(q.FirstPacket(), 10);
  EXPECT_EQ(*q.GetEntry(10), 100);
  q.RemoveUpTo(11);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
}

TEST(QuicBbr2Queue, RingDoublesAndKeepsOrder) {
  RingBuffer<int> r(256);
  for (int i = 0; i < 10; ++i) r.PushBack(-1);
  for (int i = 0; i < 10; ++i) r.PopFront();  // the ring wraps
  for (int i = 0; i < 256; ++i) r.PushBack(i);
  EXPECT_EQ(r.Capacity(), 256u);
  r.PushBack(256);
  EXPECT_EQ(r.Capacity(), 512u);
  ASSERT_EQ(r.Len(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(r.Offset(static_cast<std::size_t>(i)), i);
}

TEST(QuicBbr2Sampler, ChoosesTheA0Point) {
  Bbr2Sampler s(10);
  s.EnableOverestimateAvoidance();
  s.PushA0Candidate({1, 1000});
  s.PushA0Candidate({2, 2000});
  s.PushA0Candidate({3, 3000});
  auto p = s.ChooseA0Point(2500);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->totalBytesAcked, 2000);
  EXPECT_EQ(s.A0Candidates(), 2u);
}

TEST(QuicBbr2Sampler, LossOnlyAndLateAcks) {
  Bbr2Sampler s(10);
  s.OnPacketSent(kT0, 1, 1200, 0, true);
  s.OnPacketSent(kT0 + kMillisecond, 2, 1200, 1200, true);
  LostPacketInfo lost[] = {{1, 1200}};
  auto ev = s.OnCongestionEvent(kT0 + 50 * kMillisecond, {}, lost, 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(ev.lastPacketSendState.isValid);
  EXPECT_EQ(ev.sampleMaxBandwidth, 0u);
  EXPECT_EQ(ev.sampleRtt, std::numeric_limits<Duration>::max());
  EXPECT_EQ(ev.extraAcked, 0);
  // An acknowledgement at the A0 time itself gives the empty sample.
  Bbr2Sampler t(10);
  t.OnPacketSent(kT0, 1, 1200, 0, true);
  AckedPacketInfo acked[] = {{1, 1200, 0}};
  auto e2 = t.OnCongestionEvent(kT0, acked, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e2.sampleMaxBandwidth, 0u);
  EXPECT_FALSE(e2.lastPacketSendState.isValid);
}

// --- BBRv2 sender ------------------------------------------------------------------

TEST(QuicBbr2, ProfilesAreCaseSensitive) {
  struct Case {
    const char* name;
    double highGain;
    std::uint64_t rtts;
  } cases[] = {{"standard", 2.885, 3}, {"conservative", 2.25, 2}, {"aggressive", 3.0, 4},
               {"Aggressive", 2.885, 3}, {"", 2.885, 3}};
  for (const auto& c : cases) {
    Bbr2Sender s(1252, 32 * 1252, 20000 * 1252, c.name);
    EXPECT_EQ(s.highGain(), c.highGain) << c.name;
    EXPECT_EQ(s.numStartupRtts(), c.rtts);
    EXPECT_EQ(s.profile(), c.name);
    EXPECT_DOUBLE_EQ(s.drainGain(), 1 / c.highGain);
  }
}

TEST(QuicBbr2, DatagramSizeRescales) {
  Bbr2Sender s(1252, 40064, 20000 * 1252, "standard");
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.initialCongestionWindow(), 44800);
  EXPECT_EQ(s.minCongestionWindow(), 5600);
  EXPECT_EQ(s.congestionWindow(), 44800);
}

// Drives a sender over a fixed path in rounds: each round the window's
// worth of packets (at most maxPerRound) leaves at once and comes back one
// RTT later, spread by the bottleneck rate (bytes per second; 0: all in one
// event); every lossEvery-th packet is lost.
template <class Sender>
void RunRounds(Sender& s, RttStats& rtt, int rounds, Duration rttNs, int lossEvery, PacketNumber& pn, Time& now,
               std::int64_t maxPerRound = 1 << 30, std::int64_t bottleneck = 0) {
  for (int r = 0; r < rounds; ++r) {
    ByteCount cwnd = s.GetCongestionWindow();
    std::int64_t n = std::min<std::int64_t>(std::max<ByteCount>(cwnd / 1252, 1), maxPerRound);
    PacketNumber first = pn;
    ByteCount flight = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      flight += 1252;
      s.OnPacketSent(now, flight, pn++, 1252, true);
    }
    Time sent = now;
    rtt.Update(rttNs, 0);
    if (!bottleneck) {
      now += rttNs;
      std::vector<AckedPacketInfo> acked;
      std::vector<LostPacketInfo> lost;
      for (PacketNumber p = first; p < pn; ++p) {
        if (lossEvery && (p % lossEvery) == 0)
          lost.push_back({p, 1252});
        else
          acked.push_back({p, 1252, 0});
      }
      s.OnCongestionEventEx(flight, now, acked, lost);
      continue;
    }
    Duration gap = 1252 * kSecond / bottleneck;
    for (PacketNumber p = first; p < pn; ++p) {
      now = sent + rttNs + (p - first + 1) * gap;
      if (lossEvery && (p % lossEvery) == 0) {
        LostPacketInfo l[] = {{p, 1252}};
        s.OnCongestionEventEx(flight, now, {}, l);
      } else {
        AckedPacketInfo a[] = {{p, 1252, 0}};
        s.OnCongestionEventEx(flight, now, a, {});
      }
      flight -= 1252;
    }
  }
}

TEST(QuicBbr2, StartupLossesStartNoRecovery) {
  Bbr2Sender s(1252, 32 * 1252, 20000 * 1252, "standard");
  RttStats rtt;
  s.SetRTTStatsProvider(&rtt);
  PacketNumber pn = 1;
  Time now = kT0;
  constexpr std::int64_t kRate = 1'000'000;  // a 50,000-byte BDP at 50 ms
  RunRounds(s, rtt, 2, 50 * kMillisecond, 0, pn, now, 1 << 30, kRate);
  EXPECT_EQ(s.mode(), BbrMode::Startup);
  // Losses in STARTUP do not start recovery.
  RunRounds(s, rtt, 1, 50 * kMillisecond, 20, pn, now, 1 << 30, kRate);
  EXPECT_EQ(s.recoveryState(), RecoveryState::NotInRecovery);
  // Send records older than the last acknowledged packet - 2 are dropped.
  EXPECT_FALSE(s.sampler().HasRecord(pn - 4));
}

TEST(QuicBbr2, EightLossEventsEndStartup) {
  for (int events : {7, 8}) {
    Bbr2Sender s(1252, 32 * 1252, 20000 * 1252, "standard");
    RttStats rtt;
    s.SetRTTStatsProvider(&rtt);
    PacketNumber pn = 1;
    Time now = kT0;
    RunRounds(s, rtt, 3, 50 * kMillisecond, 0, pn, now, 40);
    ASSERT_FALSE(s.isAtFullBandwidth());
    // One round: several loss events, then the acknowledgement that starts
    // the next round, all with a flat estimate.
    PacketNumber first = pn;
    ByteCount flight = 0;
    for (int i = 0; i < 40; ++i) {
      flight += 1252;
      s.OnPacketSent(now + i * 1000, flight, pn++, 1252, true);
    }
    now += 50 * kMillisecond;
    for (int e = 0; e < events; ++e) {
      LostPacketInfo l[] = {{first + e, 1252}};
      s.OnCongestionEventEx(flight, now, {}, l);
      flight -= 1252;
    }
    std::vector<AckedPacketInfo> acked;
    for (PacketNumber p = first + events; p < pn; ++p) acked.push_back({p, 1252, 0});
    s.OnCongestionEventEx(flight, now, acked, {});
    EXPECT_EQ(s.isAtFullBandwidth(), events == 8) << events;
  }
}

TEST(QuicBbr2, ProbeRttAllowsOnlyTheMinimumWindow) {
  Bbr2Sender s(1252, 32 * 1252, 20000 * 1252, "standard");
  RttStats rtt;
  s.SetRTTStatsProvider(&rtt);
  PacketNumber pn = 1;
  Time now = kT0;
  RunRounds(s, rtt, 5, 50 * kMillisecond, 0, pn, now, 64);
  now += 11 * kSecond;  // the minimum RTT expires
  RunRounds(s, rtt, 1, 60 * kMillisecond, 0, pn, now, 64);
  ASSERT_EQ(s.mode(), BbrMode::ProbeRtt);
  EXPECT_EQ(s.GetCongestionWindow(), s.minCongestionWindow());
  EXPECT_TRUE(s.CanSend(s.minCongestionWindow() - 1));
  EXPECT_FALSE(s.CanSend(s.minCongestionWindow()));
}

// A loopback-like path: 60 us RTT. The BDP is a few packets, so without
// room for a pacing step the window would hold less than one step of the
// pacer's rate and ACKs would clock every packet out.
TEST(QuicBbr2, AShortPathWindowCoversPacingSteps) {
  Bbr2Sender s(1252, 32 * 1252, 20000 * 1252, "standard");
  RttStats rtt;
  s.SetRTTStatsProvider(&rtt);
  PacketNumber pn = 1;
  Time now = kT0;
  RunRounds(s, rtt, 30, 60'000, 0, pn, now, 64, 125'000'000);
  ASSERT_GT(s.BandwidthEstimate(), 0u);
  auto step = static_cast<ByteCount>(s.BandwidthForPacer() / 1000);  // one millisecond at the pacing rate
  EXPECT_GE(s.GetCongestionWindow(), 2 * step);
  EXPECT_TRUE(s.CanSend(step));
}

// --- BBRv1 ------------------------------------------------------------------------

TEST(QuicBbr1, StartupGrowsAndTheCapHolds) {
  BbrSender s(1252, 32 * 1280, 10000 * 1280);
  RttStats rtt;
  s.SetRTTStatsProvider(&rtt);
  PacketNumber pn = 1;
  Time now = kT0;
  ByteCount w0 = s.GetCongestionWindow();
  RunRounds(s, rtt, 1, 50 * kMillisecond, 0, pn, now);
  EXPECT_EQ(s.GetCongestionWindow(), w0 + (w0 / 1252) * 1252);  // every acknowledged byte in STARTUP
  RunRounds(s, rtt, 40, 50 * kMillisecond, 0, pn, now);
  EXPECT_LE(s.GetCongestionWindow(), 10000 * 1252);
  // A loss-only event starts no round and no recovery.
  std::uint64_t rounds = s.roundTripCount();
  s.OnPacketSent(now, 1252, pn, 1252, true);
  LostPacketInfo l[] = {{pn++, 1252}};
  s.OnCongestionEventEx(1252, now + kMillisecond, {}, l);
  EXPECT_EQ(s.roundTripCount(), rounds);
  EXPECT_EQ(s.recoveryState(), RecoveryState::NotInRecovery);
}

TEST(QuicBbr1, RoundsAndRecovery) {
  BbrSender s(1252, 32 * 1280, 10000 * 1280);
  RttStats rtt;
  s.SetRTTStatsProvider(&rtt);
  PacketNumber pn = 1;
  Time now = kT0;
  RunRounds(s, rtt, 3, 50 * kMillisecond, 0, pn, now);
  // An acknowledgement not beyond the round end starts no round.
  std::uint64_t rounds = s.roundTripCount();
  s.OnPacketSent(now, 1252, pn, 1252, true);
  s.OnPacketSent(now, 2504, pn + 1, 1252, true);
  AckedPacketInfo a[] = {{pn - 2, 1252, 0}};
  s.OnCongestionEventEx(2504, now + kMillisecond, a, {});
  EXPECT_EQ(s.roundTripCount(), rounds);
  pn += 2;
  // Losses with an acknowledgement beyond endRecoveryAt keep recovery and
  // move endRecoveryAt to the latest sent packet.
  RunRounds(s, rtt, 1, 50 * kMillisecond, 7, pn, now);
  ASSERT_NE(s.recoveryState(), RecoveryState::NotInRecovery);
  RunRounds(s, rtt, 1, 50 * kMillisecond, 7, pn, now);
  EXPECT_NE(s.recoveryState(), RecoveryState::NotInRecovery);
  EXPECT_EQ(s.endRecoveryAt(), pn - 1);
}

}  // namespace
}  // namespace ostrel::transport::quic::congestion
