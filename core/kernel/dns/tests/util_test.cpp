/*
 * Checks the answer cache and the message helpers against messages built in memory. The cache
 * tests share a fixture that installs a hand-moved wall clock, so an expiry can be compared to the
 * exact second without waiting. They build a response, store it under its own question, read it
 * back and compare what returns with the moved clock. The remaining tests call the helpers
 * directly and need no clock.
 */
#include <gtest/gtest.h>

#include "core/kernel/dns/tests/samples.hpp"
#include "core/kernel/dns/util/util.hpp"

namespace ostrel::dns {
namespace {

using namespace dnsmsg;
using dnsmsg::samples::Rec;

// A settable wall clock for expiry arithmetic.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // The function reads now_ through this, so a later Advance shows at the next WallNow call
    // without installing it again.
    SetWallClock([this] { return now_; });
  }
  // The clock is process-wide: left installed, it would go on reading now_ of a fixture that no
  // longer exists.
  void TearDown() override { SetWallClock({}); }
  void Advance(int s) { now_ += std::chrono::seconds(s); }

  static Msg Answer(const std::string& name, std::uint16_t type, std::uint16_t rcode, std::vector<RR> answer,
                    std::vector<RR> authority = {}) {
    Msg m;
    m.SetQuestion(name, type);
    m.response = true;
    m.rcode = rcode;
    m.answer = std::move(answer);
    m.authority = std::move(authority);
    return m;
  }

  std::chrono::system_clock::time_point now_;
};

TEST_F(CacheTest, LifetimeFollowsTheSmallestTTLAndTTLsDropTogether) {
  auto c = NewCache("", 0);
  Msg m = Answer("a.test.", TypeA, RcodeSuccess,
                 {Rec("a.test.", TypeA, 300, A{boost::asio::ip::make_address_v4("1.1.1.1")}),
                  Rec("a.test.", TypeA, 60, A{boost::asio::ip::make_address_v4("2.2.2.2")})});
  PutMsgToCache(*c, m.question[0], m);
  Advance(20);
  auto [got, expiry, found] = GetMsgFromCache(*c, m.question[0]);
  ASSERT_TRUE(found);
  // Stored with a lifetime of 60, the smaller TTL, and read 20 seconds later, so 40 seconds are
  // left.
  EXPECT_EQ(expiry, now_ + std::chrono::seconds(40));
  // The smallest TTL goes from 60 to 40, a drop of 20, and the other record drops by the same 20,
  // from 300 to 280.
  UpdateMsgTTL(got, 40);
  EXPECT_EQ(got.answer[0].ttl, 280u);
  EXPECT_EQ(got.answer[1].ttl, 40u);
  // Reading gives a private copy.
  got.answer.clear();
  // The clear above emptied only the caller's copy; the cached message must still hold both
  // records.
  auto [again, e2, f2] = GetMsgFromCache(*c, m.question[0]);
  EXPECT_EQ(again.answer.size(), 2u);
}

TEST_F(CacheTest, WhatIsStoredAndForHowLong) {
  // The lifetime expected below is the TTL of this record, 900, and none of the numbers inside the
  // SOA data.
  const auto soa = Rec("test.", TypeSOA, 900, SOA{"ns.test.", "mail.test.", 1, 2, 3, 4, 5});
  struct Case {
    const char* what;
    Msg msg;
    int lifetime;  // 0: not stored
  };
  std::vector<Case> cases = {
      {"servfail without records", Answer("s.test.", TypeA, RcodeServerFailure, {}), 5},
      {"nxdomain with soa", Answer("n.test.", TypeA, RcodeNameError, {}, {soa}), 900},
      {"nxdomain without records", Answer("e.test.", TypeA, RcodeNameError, {}), 0},
      {"ttl 0", Answer("z.test.", TypeA, RcodeSuccess, {Rec("z.test.", TypeA, 0, A{})}), 0},
      {"acme txt", Answer("_acme-challenge.x.test.", TypeTXT, RcodeSuccess,
                          {Rec("_acme-challenge.x.test.", TypeTXT, 60, TXT{{"t"}})}), 0},
      {"acme a", Answer("_acme-challenge.x.test.", TypeA, RcodeSuccess,
                        {Rec("_acme-challenge.x.test.", TypeA, 60, A{})}), 60},
  };
  for (auto& c : cases) {
    // A new cache for each case keeps an entry stored by one case from answering another.
    auto cache = NewCache("", 0);
    PutMsgToCache(*cache, c.msg.question[0], c.msg);
    auto [got, expiry, found] = GetMsgFromCache(*cache, c.msg.question[0]);
    EXPECT_EQ(found, c.lifetime != 0) << c.what;
    // The expiry carries a meaning only on a hit; a miss returns a default time point.
    if (found) {
      EXPECT_EQ(expiry, now_ + std::chrono::seconds(c.lifetime)) << c.what;
    }
  }
}

TEST_F(CacheTest, StoredAnswersKeepNoOptAndKeysKeepCase) {
  auto c = NewCache("ARC", 0);  // not "arc": the LRU kind
  Msg m = Answer("Mixed.Test.", TypeA, RcodeSuccess, {Rec("Mixed.Test.", TypeA, 30, A{})});
  // The OPT record goes in with the message but must be gone from what the cache returns.
  m.additional.push_back(dnsmsg::samples::OptRecord(1232, {}));
  PutMsgToCache(*c, m.question[0], m);
  auto [got, expiry, found] = GetMsgFromCache(*c, m.question[0]);
  ASSERT_TRUE(found);
  EXPECT_EQ(got.Opt(), nullptr);
  // Keys are compared byte for byte, so the same name in lower case is a miss.
  Question lower{"mixed.test.", TypeA, ClassINET};
  EXPECT_FALSE(std::get<2>(GetMsgFromCache(*c, lower)));
}

TEST(DnsUtil, UpdateTTLBounds) {
  // Lowering the minimum from 10 to 0 is a drop of 10: the first record would reach 0 and is held
  // at 1, the second lands on 10.
  std::vector<RR> rrs = {Rec("a.", TypeA, 10, A{}), Rec("a.", TypeA, 20, A{})};
  UpdateTTL(rrs, 0);  // the minimum never goes below 1
  EXPECT_EQ(rrs[0].ttl, 1u);
  EXPECT_EQ(rrs[1].ttl, 10u);
  std::vector<RR> up = {Rec("a.", TypeA, 10, A{}), Rec("a.", TypeA, 20, A{})};
  UpdateTTL(up, 50);  // raising is not allowed: unchanged
  EXPECT_EQ(up[0].ttl, 10u);
  EXPECT_EQ(up[1].ttl, 20u);
  Msg m;
  m.additional.push_back(dnsmsg::samples::OptRecord(512, {}));
  // In an OPT record this field holds EDNS flags rather than a lifetime, so SetMsgTTL has to leave
  // it alone.
  m.additional[0].ttl = 0x8000;
  m.answer.push_back(Rec("a.", TypeA, 100, A{}));
  SetMsgTTL(m, 7);
  EXPECT_EQ(m.answer[0].ttl, 7u);
  EXPECT_EQ(m.additional[0].ttl, 0x8000u);
}

TEST(DnsUtil, MsgToIPAndRequestKinds) {
  Msg m;
  m.SetQuestion("a.test.", TypeA);
  // The CNAME carries no address, so three records give two results.
  m.answer.push_back(Rec("a.test.", TypeCNAME, 10, CNAME{"b.test."}));
  m.answer.push_back(Rec("b.test.", TypeA, 10, A{boost::asio::ip::make_address_v4("1.2.3.4")}));
  m.answer.push_back(Rec("b.test.", TypeAAAA, 10, AAAA{boost::asio::ip::make_address_v6("::ffff:5.6.7.8")}));
  auto ips = MsgToIP(m);
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].to_string(), "1.2.3.4");
  EXPECT_EQ(ips[1].to_string(), "5.6.7.8");
  EXPECT_TRUE(ips[1].is_v4());
  EXPECT_EQ(MsgToLogString(m), "[1.2.3.4 5.6.7.8] A");

  EXPECT_TRUE(IsIPRequest({"a.", TypeCNAME, ClassINET}));
  EXPECT_FALSE(IsIPRequest({"a.", TypeA, ClassCHAOS}));
  EXPECT_FALSE(IsIPRequest({"a.", TypeMX, ClassINET}));
}

TEST(DnsUtil, HttpsInfo) {
  Msg m;
  m.SetQuestion("h.test.", TypeHTTPS);
  SVCB s;
  s.priority = 1;
  s.target = ".";
  s.params.push_back(*SvcParam::Alpn({"h2", "h3"}));
  s.params.push_back(*SvcParam::Ipv4Hint({boost::asio::ip::make_address_v4("1.2.3.4")}));
  s.params.push_back(*SvcParam::Ipv6Hint({boost::asio::ip::make_address_v6("2001:db8::1")}));
  m.answer.push_back(Rec("h.test.", TypeHTTPS, 60, s));
  EXPECT_EQ(MsgToHTTPSRRInfo(m), "alpn:h2,h3;ipv4hint;ipv6hint");
  EXPECT_EQ(MsgToLogString(m), "[alpn:h2,h3;ipv4hint;ipv6hint] HTTPS");

  // An ECH configuration list with the public name "pub.test".
  std::vector<std::uint8_t> cfg = {0xfe, 0x0d, 0, 0, 7, 0, 0x20, 0, 1, 0xAA, 0, 4, 0, 1, 0, 1, 0, 8};
  const std::string pn = "pub.test";
  cfg.insert(cfg.end(), pn.begin(), pn.end());
  cfg.push_back(0);
  cfg.push_back(0);
  // The length field can be filled in only now: the configuration is 28 bytes, less 4 for version
  // and length, which leaves 24.
  cfg[2] = static_cast<std::uint8_t>((cfg.size() - 4) >> 8);
  cfg[3] = static_cast<std::uint8_t>(cfg.size() - 4);
  std::vector<std::uint8_t> list = {static_cast<std::uint8_t>(cfg.size() >> 8), static_cast<std::uint8_t>(cfg.size())};
  list.insert(list.end(), cfg.begin(), cfg.end());
  EXPECT_EQ(EchPublicName(list), "pub.test");
  // The prefix still announces 28 bytes while 23 follow it, so the parser gives up before reading
  // a configuration.
  std::vector<std::uint8_t> cut(list.begin(), list.end() - 5);
  EXPECT_EQ(EchPublicName(cut), "");
}

TEST(DnsUtil, EmptyAnswer) {
  Msg q;
  q.SetQuestion("x.test.", TypeAAAA);
  q.checkingDisabled = true;
  // A record in the request shows that the reply does not carry the request's answers over.
  q.answer.push_back(Rec("x.test.", TypeA, 1, A{}));
  Msg r = HandleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r.id, q.id);
  EXPECT_TRUE(r.response && r.authoritative && r.recursionAvailable && r.recursionDesired && r.checkingDisabled);
  EXPECT_EQ(r.rcode, RcodeSuccess);
  EXPECT_TRUE(r.answer.empty());
  ASSERT_EQ(r.question.size(), 1u);
}

}  // namespace
}  // namespace ostrel::dns
