/*
 * Holds RuleIndex to the behaviour of a plain walk over the same rules. Each test parses kLines
 * into separate lists, sends connections through PlainWalk and IndexedWalk, and compares the
 * position of the first match and then the hit and miss counts. The counts matter because the
 * index passes over rules without asking them, yet those rules must still show a miss. A walk is
 * driven by Next and Match, by Refresh when the address has changed, and by End when it stops. The
 * last test checks WalkLedger, which counts such passes, on its own.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/rules/index/index.hpp"
#include "core/kernel/rules/tests/rule_test_util.hpp"
#include "core/kernel/rules/wrapper/wrapper.hpp"

namespace ostrel::rules {
namespace {

using testing::Ip;
using Wrappers = std::vector<std::shared_ptr<wrapper::RuleWrapper>>;

// Kinds the index looks up and kinds it must always ask, interleaved so a
// connection passes many of both before its first match.
const std::vector<std::string> kLines = {
    "DOMAIN-SUFFIX,example.com,r0",
    "DOMAIN,exact.example.org,r1",
    "IP-CIDR,10.1.0.0/16,r2,no-resolve",
    "DOMAIN-KEYWORD,keyw,r3",
    "IP-CIDR,10.2.3.0/24,r4",
    "SRC-IP-CIDR,192.168.1.0/24,r5",
    "IP-CIDR6,2001:db8::/32,r6,no-resolve",
    "DST-PORT,8443,r7",
    "AND,((DOMAIN,and.test),(DST-PORT,80)),r8",
    "DOMAIN-SUFFIX,org,r9",
    "DOMAIN-REGEX,^re[0-9]+\\.test$,r10",
    "IP-CIDR,::ffff:10.9.0.0/112,r11,no-resolve",
    "IP-CIDR,10.7.0.0/16,r12",
    "DOMAIN,Example.com,r13",
    "DOMAIN-SUFFIX,.dots.test,r14",
    "IP-CIDR,0.0.0.0/1,r15,no-resolve",
    "NETWORK,udp,r16",
    "DOMAIN-SUFFIX,com,r17",
    "MATCH,r18",
};

// Names the test resolver knows; others fail.
const std::map<std::string, std::string> kDns = {
    {"res.test", "10.2.3.4"}, {"late.test", "10.7.1.1"}, {"far.test", "200.1.1.1"}};

// One connection to look up; a null dst or src leaves that address unset.
struct Conn {
  Conn(std::string h, const char* d = nullptr, const char* s = nullptr, std::uint16_t p = 443,
       constant::NetWork n = constant::NetWork::TCP, std::string sn = "")
      : host(std::move(h)), dst(d), src(s), port(p), net(n), sniffed(std::move(sn)) {}
  std::string host;
  const char* dst;
  const char* src;
  std::uint16_t port;
  constant::NetWork net;
  std::string sniffed;
};

// Connections that hit each kind, its edges (letter case, a name that only
// ends like a suffix, a mapped address, the other family) and none at all.
const std::vector<Conn> kConns = {
    {"www.example.com"},
    {"EXAMPLE.COM"},
    {"notexample.com"},
    {"exact.example.org"},
    {"other.example.org"},
    {"", "10.1.200.1"},
    {"", "10.2.3.9"},
    {"res.test"},
    {"late.test"},
    {"far.test"},
    {"unknown.test"},
    {"", "2001:db8::1"},
    {"", "2001:db9::1"},
    {"", "::ffff:10.9.1.2"},
    {"", "10.9.1.2"},
    {"x.test", "172.16.0.1", "192.168.1.7"},
    {"and.test", nullptr, nullptr, 80},
    {"and.test", nullptr, nullptr, 8443},
    {"re12.test"},
    {"a.keyword.test"},
    {"a.keyw.test"},
    {"x..dots.test"},
    {"dots.test"},
    {"a.dots.test"},
    {"", "100.1.1.1"},
    {"", "200.1.1.1", nullptr, 53, constant::NetWork::UDP},
    {"plain.test", nullptr, nullptr, 443, constant::NetWork::TCP, "sniffed.example.com"},
    {"host.net", "10.7.9.9"},
};

// Makes new wrappers on each call, so two lists never share counters. A rule's place in the list
// is its place in kLines, which the failure messages rely on.
Wrappers Parse() {
  Wrappers w;
  for (const auto& line : kLines) {
    auto [rule, err] = testing::ParseLine(line);
    EXPECT_FALSE(err) << line << ": " << err.Text();
    w.push_back(wrapper::NewRuleWrapper(rule));
  }
  return w;
}

// The state of one connection during a walk. The helper keeps a pointer to this object, so a
// Lookup must stay where it was built and not be copied.
struct Lookup {
  constant::Metadata md;
  bool resolved = false;
  constant::RuleMatchHelper helper;
  Lookup(const Conn& c) {
    md.Host = c.host;
    if (c.dst) md.DstIP = Ip(c.dst);
    if (c.src) md.SrcIP = Ip(c.src);
    md.DstPort = c.port;
    md.NetWork = c.net;
    md.SniffHost = c.sniffed;
    // Resolves once, like the tunnel's helper.
    helper.ResolveIP = [this] {
      if (resolved || md.Host.empty() || md.DstIP) return;
      // Set before the name is looked up, so a name missing from kDns isn't tried a second time.
      resolved = true;
      if (auto it = kDns.find(md.Host); it != kDns.end()) md.DstIP = Ip(it->second.c_str());
    };
  }
  // Tells the index whether a rule might still cause a lookup. A failed attempt ends that just as
  // a successful one does.
  bool MayResolve() const { return !resolved && !md.Host.empty(); }
};

// The first match walking every rule, or -1.
int PlainWalk(const Wrappers& rules, const Conn& c) {
  Lookup l(c);
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i]->Match(l.md, l.helper).Matched) return static_cast<int>(i);
  return -1;
}

// The same through the index; `skip` rejects matches as the tunnel does for
// a PASS target, so the walk goes on past a rule that hit.
int IndexedWalk(const RuleIndex& index, const Conn& c, const std::vector<bool>& skip = {}) {
  Lookup l(c);
  RuleIndex::Walk walk(index, l.md, l.MayResolve());
  for (std::size_t pos = walk.Next(); pos != RuleIndex::npos; pos = walk.Next()) {
    // Remembers the state before Match, because a rule may resolve the host as a side effect.
    const bool had = l.md.DstIP.has_value(), wasResolved = l.resolved;
    constant::RuleMatch r = walk.Match(pos, l.md, l.helper);
    if (had != l.md.DstIP.has_value() || wasResolved != l.resolved) walk.Refresh(l.md, l.MayResolve());
    if (r.Matched && !(pos < skip.size() && skip[pos])) {
      // Reports where the walk stopped, so that the rules before this position get their misses
      // and those after it get none.
      walk.End(pos);
      return static_cast<int>(pos);
    }
  }
  walk.End(RuleIndex::npos);
  return -1;
}

void ExpectSameCounts(const Wrappers& plain, const Wrappers& indexed, const std::string& where) {
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(indexed[i]->HitCount(), plain[i]->HitCount()) << where << ": " << kLines[i];
    EXPECT_EQ(indexed[i]->MissCount(), plain[i]->MissCount()) << where << ": " << kLines[i];
    // The two walks run at different moments, so this compares only whether a miss time was set,
    // not the time itself.
    EXPECT_EQ(indexed[i]->MissAt().time_since_epoch().count() == 0,
              plain[i]->MissAt().time_since_epoch().count() == 0)
        << where << ": " << kLines[i];
  }
}

TEST(RuleIndex, FirstMatchAndCountsAsAFullWalk) {
  Wrappers plain = Parse(), indexed = Parse();
  RuleIndex index({indexed.begin(), indexed.end()});
  // Several rounds over the same index, so the counts have to add up from walk to walk.
  for (int round = 0; round < 3; ++round) {
    for (const Conn& c : kConns) {
      const std::string what = c.host + "/" + (c.dst ? c.dst : "-") + "/" + (c.src ? c.src : "-");
      EXPECT_EQ(IndexedWalk(index, c), PlainWalk(plain, c)) << what;
    }
  }
  ExpectSameCounts(plain, indexed, "after the walks");
}

TEST(RuleIndex, WithoutAMatchEveryRuleCountsAMiss) {
  Wrappers plain = Parse(), indexed = Parse();
  // Both lists lose the same rule, so positions still line up.
  plain.pop_back();
  indexed.pop_back();  // no MATCH
  RuleIndex index({indexed.begin(), indexed.end()});
  const Conn none{"nothing.test", "100.1.1.1"};
  ASSERT_EQ(IndexedWalk(index, none), PlainWalk(plain, none));
  ExpectSameCounts(plain, indexed, "no match");
  EXPECT_EQ(indexed.front()->MissCount(), 1u);
}

TEST(RuleIndex, AHitThatDoesNotEndTheWalkIsNoMiss) {
  Wrappers indexed = Parse();
  RuleIndex index({indexed.begin(), indexed.end()});
  std::vector<bool> skip(kLines.size());
  skip[0] = true;  // DOMAIN-SUFFIX,example.com goes on, as to PASS
  EXPECT_EQ(IndexedWalk(index, {"www.example.com"}, skip), 17);
  EXPECT_EQ(indexed[0]->HitCount(), 1u);
  EXPECT_EQ(indexed[0]->MissCount(), 0u);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(indexed[i]->MissCount(), 1u) << kLines[i];
  EXPECT_EQ(indexed[17]->HitCount(), 1u);
  // The walk ended before MATCH, so it counts neither a hit nor a miss.
  EXPECT_EQ(indexed[18]->MissCount(), 0u);
}

TEST(RuleIndex, DisabledRulesCountNothingAndNeverMatch) {
  Wrappers plain = Parse(), indexed = Parse();
  RuleIndex index({indexed.begin(), indexed.end()});
  auto walkAll = [&] {
    for (const Conn& c : kConns) EXPECT_EQ(IndexedWalk(index, c), PlainWalk(plain, c)) << c.host;
  };
  walkAll();
  // Switched after the index was built, so the index has to respect the state at the time of the
  // walk. The choice covers domain and address rules the index looks up, and with 3 a keyword rule
  // that is always asked.
  for (int i : {0, 2, 3, 17}) plain[i]->SetDisabled(true), indexed[i]->SetDisabled(true);
  walkAll();
  ExpectSameCounts(plain, indexed, "while disabled");
  // Rules 2 and 17 stay off, so the last round runs with a mix.
  for (int i : {0, 3}) plain[i]->SetDisabled(false), indexed[i]->SetDisabled(false);
  walkAll();
  ExpectSameCounts(plain, indexed, "enabled again");
}

TEST(RuleIndex, ANewListKeepsTheCountsOfTheOld) {
  Wrappers plain = Parse(), indexed = Parse();
  {
    // This index is gone before the second one is built, so what it counted has to outlive it.
    RuleIndex first({indexed.begin(), indexed.end()});
    for (const Conn& c : kConns) IndexedWalk(first, c), PlainWalk(plain, c);
  }
  // The same rules in a new order (MATCH still last): each keeps what it
  // has and counts on.
  Wrappers reversedPlain(plain.rbegin() + 1, plain.rend()), reversedIndexed(indexed.rbegin() + 1, indexed.rend());
  // The reversed copies start at rbegin() + 1, which leaves MATCH out; it goes back in at the end,
  // since anywhere else it would hide the rules behind it.
  reversedPlain.push_back(plain.back());
  reversedIndexed.push_back(indexed.back());
  RuleIndex second({reversedIndexed.begin(), reversedIndexed.end()});
  for (const Conn& c : kConns) {
    int want = PlainWalk(reversedPlain, c);
    EXPECT_EQ(IndexedWalk(second, c), want) << c.host;
  }
  // The reversed lists share their wrappers with these, so the original order still shows the
  // counts of both indexes.
  ExpectSameCounts(plain, indexed, "after the second list");
}

TEST(RuleIndex, AnAbandonedWalkCountsWhatItPassed) {
  Wrappers plain = Parse(), indexed = Parse();
  RuleIndex index({indexed.begin(), indexed.end()});
  const Conn c{"www.example.org"};
  {
    Lookup l(c);
    RuleIndex::Walk walk(index, l.md, l.MayResolve());
    // Stops at DOMAIN-KEYWORD (always asked) without an End.
    std::size_t pos = walk.Next();
    // Earlier candidates are asked and passed, as in a normal walk.
    while (pos != 3) {
      walk.Match(pos, l.md, l.helper);
      pos = walk.Next();
    }
    // The block ends right after this, and the walk's destructor has to settle the counts for the
    // rules passed so far.
    walk.Match(pos, l.md, l.helper);
  }
  Lookup l(c);
  // Asks the same four rules by hand, 0 to 3, to get the counts to compare with.
  for (int i = 0; i <= 3; ++i) plain[i]->Match(l.md, l.helper);
  ExpectSameCounts(plain, indexed, "abandoned");
}

TEST(WalkLedger, CountsWalksThatEndedAfterAPosition) {
  // Five positions, 0 to 4; ending at 5 means the walk passed them all.
  wrapper::WalkLedger ledger(5);
  const auto t = [](int s) { return wrapper::AtomicTime::TimePoint(std::chrono::seconds(s)); };
  ledger.Ended(5, t(10));  // no result
  ledger.Ended(2, t(20));
  ledger.Ended(0, t(30));
  ledger.Ended(4, t(15));
  struct Case {
    std::size_t pos;
    std::uint64_t count;
    int at;
  };
  // A walk passes each position before its end. Position 2 was passed by the walks that ended at 5
  // and 4, so its count is 2 and its time the later of 10 and 15. The walk that ended at 0 passed
  // nothing, so its time of 30 never shows up.
  for (const Case& c : {Case{0, 3, 20}, Case{1, 3, 20}, Case{2, 2, 15}, Case{3, 2, 15}, Case{4, 1, 10},
                        Case{5, 0, 0}}) {
    EXPECT_EQ(ledger.PassedCount(c.pos), c.count) << c.pos;
    EXPECT_EQ(ledger.PassedAt(c.pos), t(c.at)) << c.pos;
  }
}

}  // namespace
}  // namespace ostrel::rules
