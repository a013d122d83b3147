/*
 * Runs the DNS resolver against in-process fake upstreams, whose handlers choose each reply and
 * whose query counters show which server was asked. Most tests fill a Config, build a resolver set
 * with NewResolver and send questions to its Main through Ask or the Lookup calls, with RunTask
 * waiting for the result. Handlers that block on a shared future, and a wall clock the test sets
 * by hand, fix the order of events where sharing, expiry or timeouts matter. Such a future has to
 * be released before its server goes out of scope, or the handler stays blocked.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/dns/resolver/resolver.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/dns/tests/upstream_util.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::dns {
namespace {

using namespace dnstest;
using ostrel::testing::RunTask;
namespace ip = boost::asio::ip;

// Matches an address by its text form, so the set has to hold addresses exactly as to_string()
// prints them; another spelling of the same IPv6 address would not match.
class Addrs final : public constant::IpMatcher {
 public:
  explicit Addrs(std::set<std::string> a) : addrs_(std::move(a)) {}
  bool MatchIp(const resolver::IPAddr& ip) const override { return addrs_.count(ip.to_string()) != 0; }

 private:
  std::set<std::string> addrs_;
};

NameServer Udp(const std::string& addr) {
  NameServer ns;
  ns.Addr = addr;
  return ns;
}

ContextPtr Ctx() { return Context::Background(); }

// The arguments are taken by value and the message lives in the coroutine frame, so both outlast
// the suspension when co_spawn runs this on another strand. Names are passed with their trailing
// dot, the form the fake servers' handlers compare against.
Task<resolver::MsgResult> Ask(ResolverPtr r, std::string name, std::uint16_t type) {
  dnsmsg::Msg q;
  q.SetQuestion(std::move(name), type);
  co_return co_await r->ExchangeContext(Ctx(), q);
}

// Keeps order and duplicates, so comparing the result with a vector checks both.
std::vector<std::string> Texts(const std::vector<resolver::IPAddr>& ips) {
  std::vector<std::string> out;
  for (const auto& i : ips) out.push_back(i.to_string());
  return out;
}

// Polls cond for a few seconds (a loaded machine may be slow).
bool Eventually(const std::function<bool()>& cond) {
  // 500 rounds of 10 ms give about 5 s, plus the time cond itself takes.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that became true during the final sleep.
  return cond();
}

TEST(DnsResolver, ConcurrentQuestionsShareOneUpstreamQuery) {
  // The upstream holds its answers until the second question was asked.
  std::promise<void> release;
  // get_future() may be called only once, while a shared_future can be copied into the handler and
  // waited on by each query that arrives.
  std::shared_future<void> released = release.get_future().share();
  FakeDnsServer up([released](const dnsmsg::Msg& q, bool) {
    released.wait();
    return ReplyA(q, {"192.0.2.1"});
  });
  Config cfg;
  cfg.Main = {Udp(up.Addr())};
  auto r = NewResolver(cfg)->Main;
  auto f1 = asio::co_spawn(rt::NewStrand(), Ask(r, "same.test.", dnsmsg::TypeA), asio::use_future);
  // The first query has to be in flight before the second question starts, otherwise nothing would
  // be there to share. EXPECT rather than ASSERT: an early return would skip the release below
  // while the handler still waits for it.
  EXPECT_TRUE(Eventually([&] { return up.Queries() >= 1; }));
  auto f2 = asio::co_spawn(rt::NewStrand(), Ask(r, "same.test.", dnsmsg::TypeA), asio::use_future);
  // Proves that the second question sends no query of its own meanwhile;
  // one asked after the release is answered from the cache either way.
  testsupport::WaitUntil([&] { return up.Queries() >= 2; }, std::chrono::milliseconds(50));
  release.set_value();
  auto a = f1.get();
  auto b = f2.get();
  ASSERT_FALSE(a.err()) << a.err().Text();
  ASSERT_FALSE(b.err()) << b.err().Text();
  EXPECT_EQ(up.Queries(), 1);
  EXPECT_EQ(MsgToIP(a.value()), MsgToIP(b.value()));
  // Emptying one caller's answer must not touch the other's: a shared query still gives each
  // caller a message of its own.
  a.value().answer.clear();
  EXPECT_EQ(b.value().answer.size(), 1u);
}

TEST(DnsResolver, ExpiredEntryAnswersAtOnceWithTTL1AndRefreshes) {
  std::atomic<int> n{0};
  FakeDnsServer up([&](const dnsmsg::Msg& q, bool) {
    ++n;
    return ReplyA(q, {n == 1 ? "192.0.2.1" : "192.0.2.2"}, 30);
  });
  // Whole seconds, and a clock that moves only when shift changes, make the remaining TTLs exact
  // numbers instead of values that could be off by one.
  auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::atomic<int> shift{0};
  SetWallClock([&] { return WallTime(start + std::chrono::seconds(shift.load())); });
  Config cfg;
  cfg.Main = {Udp(up.Addr())};
  auto r = NewResolver(cfg)->Main;
  auto first = RunTask(Ask(r, "stale.test.", dnsmsg::TypeA));
  ASSERT_FALSE(first.err());
  EXPECT_EQ(first.value().answer[0].ttl, 30u);
  // 10 s into a 30 s TTL leaves 20 s, and the query count stays at 1 because the cache answered.
  shift = 10;
  auto live = RunTask(Ask(r, "stale.test.", dnsmsg::TypeA));
  EXPECT_EQ(live.value().answer[0].ttl, 20u);
  EXPECT_EQ(up.Queries(), 1);
  // At 100 s the entry is 70 s past its end: the old address still comes back, with TTL 1, and the
  // question sets off a refresh.
  shift = 100;
  auto stale = RunTask(Ask(r, "stale.test.", dnsmsg::TypeA));
  ASSERT_FALSE(stale.err());
  EXPECT_EQ(stale.value().answer[0].ttl, 1u);
  EXPECT_EQ(Texts(MsgToIP(stale.value())), std::vector<std::string>{"192.0.2.1"});
  // The refresh runs apart from the stale answer, so the new address may take a few rounds to
  // show. Its TTL is the full 30 because the test clock stands still at 100 s.
  EXPECT_TRUE(Eventually([&] {
    auto again = RunTask(Ask(r, "stale.test.", dnsmsg::TypeA));
    return Texts(MsgToIP(again.value())) == std::vector<std::string>{"192.0.2.2"} && again.value().answer[0].ttl == 30u;
  }));
  // The clock lambda refers to start and shift, locals of this test, so it must be replaced before
  // they go away.
  SetWallClock({});
}

TEST(DnsResolver, FallbackReplacesSuspiciousMainAnswers) {
  FakeDnsServer mainUp([](const dnsmsg::Msg& q, bool) {
    const auto& name = q.question.front().name;
    // One filtered address next to a clean one: the whole answer gives way to the fallback's, and
    // the clean address is not kept.
    if (name == "poisoned.test.") return ReplyA(q, {"192.0.2.66", "198.51.100.1"});
    if (name == "cname.test.") {
      // A reply with a CNAME but no address record, which counts as suspicious although no filter
      // matches it.
      dnsmsg::Msg r = ReplyA(q, {});
      dnsmsg::RR rr;
      rr.name = name;
      rr.type = dnsmsg::TypeCNAME;
      rr.ttl = 60;
      rr.data = dnsmsg::CNAME{"elsewhere.test."};
      r.answer.push_back(rr);
      return r;
    }
    return ReplyA(q, {"198.51.100.7"});
  });
  FakeDnsServer fallbackUp([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"203.0.113.9"}); });
  Config cfg;
  cfg.Main = {Udp(mainUp.Addr())};
  cfg.Fallback = {Udp(fallbackUp.Addr())};
  cfg.FallbackIPFilter = {std::make_shared<Addrs>(std::set<std::string>{"192.0.2.66"})};
  // The entry has no trailing dot, while the question asked below has one.
  cfg.FallbackDomainFilter = {std::make_shared<Names>(std::set<std::string>{"only-fallback.test"})};
  auto r = NewResolver(cfg)->Main;

  struct Case {
    const char* name;
    const char* want;
  };
  for (auto c : {Case{"clean.test.", "198.51.100.7"}, Case{"poisoned.test.", "203.0.113.9"},
                 Case{"cname.test.", "203.0.113.9"}}) {
    auto res = RunTask(Ask(r, c.name, dnsmsg::TypeA));
    ASSERT_FALSE(res.err()) << c.name << ": " << res.err().Text();
    EXPECT_EQ(Texts(MsgToIP(res.value())), std::vector<std::string>{c.want}) << c.name;
  }
  // The main server has already answered the cases above, so only an unchanged count shows that a
  // name in the domain filter goes to the fallback alone.
  const int before = mainUp.Queries();
  auto only = RunTask(Ask(r, "only-fallback.test.", dnsmsg::TypeA));
  ASSERT_FALSE(only.err());
  EXPECT_EQ(Texts(MsgToIP(only.value())), std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(mainUp.Queries(), before);
}

TEST(DnsResolver, PoliciesKeepOrderAndShareClients) {
  FakeDnsServer mainUp([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"198.51.100.1"}); });
  FakeDnsServer a([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"198.51.100.2"}); });
  FakeDnsServer b([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"198.51.100.3"}); });
  Config cfg;
  cfg.Main = {Udp(mainUp.Addr())};
  cfg.NameServerPolicy = {
      Policy{"+.a.test", nullptr, {Udp(a.Addr())}},
      Policy{"", std::make_shared<Names>(std::set<std::string>{"x.a.test", "m.test"}), {Udp(b.Addr())}},
      Policy{"x.a.test", nullptr, {Udp(mainUp.Addr())}},
  };
  auto r = NewResolver(cfg)->Main;
  ASSERT_EQ(r->Policies()->size(), 3u);
  // The third policy's server is the main server: the very same client.
  auto viaThird = r->Policies()->at(2)->Match("x.a.test");
  ASSERT_EQ(viaThird.size(), 1u);
  EXPECT_EQ(viaThird[0], r->Main()[0]);

  struct Case {
    const char* name;
    const char* want;
  };
  // y.a.test fits only the first policy, m.test only the second, and other.test none, so it falls
  // through to the main server.
  for (auto c : {Case{"y.a.test.", "198.51.100.2"}, Case{"x.a.test.", "198.51.100.2"},
                 Case{"m.test.", "198.51.100.3"}, Case{"other.test.", "198.51.100.1"}}) {
    auto res = RunTask(Ask(r, c.name, dnsmsg::TypeA));
    ASSERT_FALSE(res.err()) << c.name;
    EXPECT_EQ(Texts(MsgToIP(res.value())), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(DnsResolver, FixedAnswersAndTheirCaching) {
  FakeDnsServer up([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"198.51.100.1"}); });
  Config cfg;
  // The fixed answer stands second here and first in cfg2 below; in both places it wins and the
  // real server gets no query.
  cfg.Main = {Udp(up.Addr()), RCode("server_failure")};
  auto r = NewResolver(cfg)->Main;
  // Address question: SERVFAIL is the answer and is cached (5 s).
  auto a = RunTask(Ask(r, "fixed.test.", dnsmsg::TypeA));
  ASSERT_FALSE(a.err());
  EXPECT_EQ(a.value().rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(up.Queries(), 0);

  // Non-address question with a NOERROR fixed answer: never cached.
  FakeDnsServer mx([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {}); });
  Config cfg2;
  cfg2.Main = {RCode("success"), Udp(mx.Addr())};
  auto r2 = NewResolver(cfg2)->Main;
  auto m1 = RunTask(Ask(r2, "fixed.test.", dnsmsg::TypeMX));
  ASSERT_FALSE(m1.err());
  EXPECT_EQ(m1.value().rcode, dnsmsg::RcodeSuccess);
  EXPECT_TRUE(m1.value().response);
  EXPECT_EQ(mx.Queries(), 0);
}

TEST(DnsResolver, FailuresAreNeverSuccess) {
  // A name with no branch of its own, such as empty.test., gets NOERROR with no records.
  FakeDnsServer up([](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
    const auto& name = q.question.front().name;
    dnsmsg::Msg r = ReplyA(q, {});
    if (name == "servfail.test.") r.rcode = dnsmsg::RcodeServerFailure;
    if (name == "refused.test.") r.rcode = dnsmsg::RcodeRefused;
    if (name == "nx.test.") r.rcode = dnsmsg::RcodeNameError;
    return r;
  });
  Config cfg;
  cfg.Main = {Udp(up.Addr())};
  auto r = NewResolver(cfg)->Main;

  auto sf = RunTask(Ask(r, "servfail.test.", dnsmsg::TypeA));
  ASSERT_TRUE(sf.err());
  EXPECT_EQ(sf.err().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  // A TXT question, so the same rule is checked for a type that is not an address.
  auto rf = RunTask(Ask(r, "refused.test.", dnsmsg::TypeTXT));
  ASSERT_TRUE(rf.err());
  EXPECT_NE(rf.err().Text().find("server failure: REFUSED"), std::string::npos);

  // NXDOMAIN is an answer; but a lookup without addresses is a failure.
  auto nx = RunTask(Ask(r, "nx.test.", dnsmsg::TypeA));
  ASSERT_FALSE(nx.err());
  EXPECT_EQ(nx.value().rcode, dnsmsg::RcodeNameError);
  // Three ways to end up without addresses: NOERROR with no records, NXDOMAIN and SERVFAIL. Each
  // has to give an error and an empty list, so a caller cannot take it for success.
  for (const char* host : {"empty.test", "nx.test", "servfail.test"}) {
    auto v4 = RunTask(r->LookupIPv4(Ctx(), host));
    EXPECT_TRUE(v4.err()) << host;
    EXPECT_TRUE(v4.value().empty()) << host;
    auto both = RunTask(r->LookupIP(Ctx(), host));
    EXPECT_TRUE(both.err()) << host;
  }
  EXPECT_TRUE(RunTask(r->LookupIPv4(Ctx(), "empty.test")).err().Is(resolver::ErrNoIP()));

  auto noQuestion = RunTask(r->ExchangeContext(Ctx(), dnsmsg::Msg{}));
  EXPECT_EQ(noQuestion.err().Text(), "should have one question at least");

  // Mind the sense of Invalid(): it is false for the set built without servers and true for the
  // resolver that has one.
  Config none;
  EXPECT_FALSE(NewResolver(none)->Invalid());
  EXPECT_TRUE(r->Invalid());
}

TEST(DnsResolver, Literals) {
  Config cfg;
  // Each upstream question gets NOERROR with no records, so "couldn't find ip" below means the
  // host was not taken as a literal, and "ip version error" that it was, but of the other family.
  cfg.Main = {RCode("success")};
  auto set = NewResolver(cfg);
  // A literal is answered as it is (IPv4-mapped as IPv4, a zone kept); what
  // only looks like one is asked upstream, whose empty answer has no address.
  const std::string noIp = "couldn't find ip", wrong = "ip version error";
  struct Case {
    std::string host;
    std::string v4, v6, both;  // the address, or the error text
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", wrong, "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0", wrong, "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255", wrong, "255.255.255.255"},
      {"::ffff:1.2.3.4", "1.2.3.4", wrong, "1.2.3.4"},
      {"2001:db8::1", wrong, "2001:db8::1", "2001:db8::1"},
      {"fe80::1%lo", wrong, "fe80::1%lo", "fe80::1%lo"},
      {"01.2.3.4", noIp, noIp, noIp},
      {"1.2.3", noIp, noIp, noIp},
      {"1.2.3.4.", noIp, noIp, noIp},
      {"256.1.1.1", noIp, noIp, noIp},
      {"1.2.3.4 ", noIp, noIp, noIp},
  };
  auto text = [](const resolver::LookupResult& r) {
    if (r.err()) return r.err().Text();
    std::string out;
    for (const auto& t : Texts(r.value())) out += (out.empty() ? "" : ",") + t;
    return out;
  };
  // Runs each case through the set and through its Main, since both serve as a resolver and must
  // agree.
  for (const resolver::ResolverPtr& r : {resolver::ResolverPtr(set), resolver::ResolverPtr(set->Main)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(text(RunTask(r->LookupIPv4(Ctx(), c.host))), c.v4);
      EXPECT_EQ(text(RunTask(r->LookupIPv6(Ctx(), c.host))), c.v6);
      EXPECT_EQ(text(RunTask(r->LookupIP(Ctx(), c.host))), c.both);
    }
  }
  // The table compares only texts; this checks that the error can also be recognised with Is().
  auto v6 = RunTask(set->Main->LookupIPv6(Ctx(), "::ffff:1.2.3.4"));
  EXPECT_TRUE(v6.err().Is(resolver::ErrWrongIPVersion()));
}

TEST(DnsResolver, LookupIPWaitsBoundedForAAAA) {
  // The slow name's AAAA answer comes only once the lookup has given up.
  std::promise<void> giveUp;
  std::shared_future<void> gaveUp = giveUp.get_future().share();
  FakeDnsServer up([gaveUp](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
    const auto& qq = q.question.front();
    if (qq.qtype == dnsmsg::TypeAAAA) {
      // Only this name's AAAA reply is held back; its A question gets an empty reply at once.
      if (qq.name == "slow6.test.") gaveUp.wait();
      return ReplyA(q, {"2001:db8::1"});
    }
    if (qq.name == "both.test.") return ReplyA(q, {"192.0.2.5"});
    return ReplyA(q, {});
  });
  Config cfg;
  cfg.Main = {Udp(up.Addr())};
  // Generous, so that a slow machine does not lose the AAAA answers expected below.
  cfg.IPv6Timeout = 3000;
  auto r = NewResolver(cfg)->Main;
  auto only6 = RunTask(r->LookupIP(Ctx(), "only6.test"));
  ASSERT_FALSE(only6.err()) << only6.err().Text();
  EXPECT_EQ(Texts(only6.value()), std::vector<std::string>{"2001:db8::1"});
  // The IPv4 address comes first, whichever reply arrived earlier.
  auto both = RunTask(r->LookupIP(Ctx(), "both.test"));
  EXPECT_EQ(Texts(both.value()), (std::vector<std::string>{"192.0.2.5", "2001:db8::1"}));

  Config quick = cfg;
  quick.IPv6Timeout = 50;
  auto rq = NewResolver(quick)->Main;
  auto late = RunTask(rq->LookupIP(Ctx(), "slow6.test"));
  // Released only after the lookup has returned, so its result cannot contain the AAAA answer. It
  // also frees the waiting handler before the server is destroyed.
  giveUp.set_value();
  EXPECT_TRUE(late.err().Is(resolver::ErrNoIP()));
  EXPECT_TRUE(late.value().empty());
}

TEST(DnsResolver, ResolversRecordAndMemo) {
  FakeDnsServer up([](const dnsmsg::Msg& q, bool) { return ReplyA(q, {"192.0.2.1"}); });
  Config cfg;
  NameServer disabled = Udp(up.Addr());
  // Same address as the plain entry used for DirectServer, but a different parameter: clients are
  // shared between equal entries, not merely equal addresses, hence the EXPECT_NE below.
  disabled.Params["disable-ipv6"] = "true";
  cfg.Main = {disabled};
  cfg.ProxyServer = {disabled};
  cfg.DirectServer = {Udp(up.Addr())};
  cfg.DirectFollowPolicy = true;
  cfg.NameServerPolicy = {Policy{"p.test", nullptr, {disabled}}};
  auto set = NewResolver(cfg);
  ASSERT_TRUE(set->ProxyResolver && set->DirectResolver);
  EXPECT_EQ(set->ProxyResolver->Main()[0], set->Main->Main()[0]);
  EXPECT_NE(set->DirectResolver->Main()[0], set->Main->Main()[0]);
  // With DirectFollowPolicy set, the direct resolver uses the main resolver's own policy list, not
  // a second one built from the same entries.
  EXPECT_EQ(set->DirectResolver->Policies(), set->Main->Policies());
  // No default servers are configured, yet the default resolver exists; its Invalid() is false, as
  // for the set without servers in FailuresAreNeverSuccess.
  EXPECT_EQ(set->Main->DefaultResolver() != nullptr, true);
  EXPECT_FALSE(set->Main->DefaultResolver()->Invalid());
  // The record answers through its main resolver.
  auto res = RunTask(set->LookupIPv4(Ctx(), "x.test"));
  EXPECT_EQ(Texts(res.value()), std::vector<std::string>{"192.0.2.1"});
}

}  // namespace
}  // namespace ostrel::dns
