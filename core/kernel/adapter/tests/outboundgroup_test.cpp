/*
 * Checks how proxy groups build their member list, choose a member, dial through it and react to
 * failures, for the selector, url-test, fallback and load-balance kinds. Fake members go into
 * providers and the providers into a group; the test keeps pointers to the same fakes, so a change
 * of liveness or delay is there for the group's next choice. Asking for the choice is not a pure
 * read: Now() can store a choice for some seconds or drop a fixed member, so the order of the
 * calls is part of each case. Failure windows and the ageing of choices run on a driven clock that
 * the tests advance by hand. The test with silent peers uses real sockets and real time-outs
 * instead.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outboundgroup/fallback.hpp"
#include "core/kernel/adapter/outboundgroup/loadbalance.hpp"
#include "core/kernel/adapter/outboundgroup/selector.hpp"
#include "core/kernel/adapter/outboundgroup/urltest.hpp"
#include "core/kernel/adapter/tests/group_fakes.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/provider/parser.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/clock.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::outboundgroup {
namespace {

using testing::Fake;
using testing::FakeProxyPtr;
using testing::Names;
using testing::Provider;
using testing::RunTask;
using VT = constant::provider::VehicleType;

// Used both in the group options and for the strategies that are called directly, so that liveness
// is asked for under one URL throughout.
constexpr const char* kURL = "https://test.example/generate_204";

GroupCommonOption Opt(std::string name = "G") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = kURL;
  return o;
}

// The empty fallback handed to the constructors. Its name appears in a member list when the
// filters leave nothing else.
ProxyPtr Compatible() { return Fake("COMPATIBLE", true, 0, AdapterType::Compatible); }

template <class G>
std::shared_ptr<G> Must(errors::Result<std::shared_ptr<G>> r) {
  // EXPECT and not ASSERT, because gtest's fatal assertions return from the function without a
  // value and so do not compile in one that returns something.
  EXPECT_FALSE(r.err()) << r.err().Text();
  return r.value();
}

// A vector of fake pointers does not convert to a vector of base pointers, but the range
// constructor converts element by element. The objects stay shared with the test.
std::vector<ProxyPtr> L(std::initializer_list<FakeProxyPtr> ps) { return {ps.begin(), ps.end()}; }

// Waits (generously) until pred holds.
template <class P>
bool Eventually(P pred) {
  // Up to 1000 rounds of 10 ms, about 10 s, with the check before the sleep so that a condition
  // that already holds costs no time. The last call after the loop covers a change during the
  // final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// --- member list ------------------------------------------------------------

TEST(GroupBase, FilterOrdersByExpressionAndDropsTheRest) {
  auto o = Opt();
  // A backtick separates expressions, and members are listed expression by expression: C for the
  // first, then A for the second. B matches neither and is dropped.
  o.Filter = "C`A";
  auto g = Must(NewSelector(o, Compatible(), {Provider("p", L({Fake("A"), Fake("B"), Fake("C")}))}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"C", "A"}));
}

TEST(GroupBase, TwoProvidersAndTwoFiltersAreReorderedAcrossProviders) {
  auto o = Opt();
  o.Filter = "B`A";
  // A provider of the Compatible vehicle type is not subject to the filter, so X stays although it
  // matches neither expression. The reordering then spans both providers: B, A, and last the
  // unmatched X, even though its provider comes first.
  auto compat = Provider("own", L({Fake("X")}), VT::Compatible);
  auto set = Provider("set", L({Fake("A"), Fake("B")}));
  auto g = Must(NewSelector(o, Compatible(), {compat, set}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"B", "A", "X"}));
}

TEST(GroupBase, DuplicatesAcrossProvidersStayWithOneFilter) {
  auto o = Opt();
  o.Filter = "A";
  // With a single expression there is no reordering pass across providers, and equal names from
  // two providers are both kept.
  auto g = Must(NewSelector(o, Compatible(), {Provider("p1", L({Fake("A")})), Provider("p2", L({Fake("A")}))}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"A", "A"}));
}

TEST(GroupBase, ExclusionsApplyToEveryProvider) {
  auto o = Opt();
  // Unlike the filter, the exclusions also reach the Compatible provider, so HK-1 goes as well as
  // HK-2.
  o.ExcludeFilter = "^HK";
  // Type names are separated by a bar and compared without regard to case, so this removes both V
  // and T.
  o.ExcludeType = "vmess|TROJAN";
  auto compat = Provider("own", L({Fake("HK-1"), Fake("US-1")}), VT::Compatible);
  auto set = Provider("set", L({Fake("HK-2"), Fake("V", true, 0, AdapterType::Vmess),
                                Fake("T", true, 0, AdapterType::Trojan), Fake("S")}));
  auto g = Must(NewSelector(o, Compatible(), {compat, set}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"US-1", "S"}));
}

TEST(GroupBase, ExcludeTypeComparesTypeNamesNotKeywords) {
  auto o = Opt();
  o.ExcludeType = "ss";
  auto g = Must(NewSelector(o, Compatible(), {Provider("p", L({Fake("S")}))}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"S"}));
}

TEST(GroupBase, EverythingExcludedGivesTheEmptyFallbackUntilMembersReturn) {
  auto o = Opt();
  o.ExcludeFilter = "^HK";
  auto set = Provider("set", L({Fake("HK-1")}));
  auto g = Must(NewSelector(o, Compatible(), {set}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"COMPATIBLE"}));
  // The fallback stands in only while the filters leave nothing. The new provider content must
  // lead to a fresh list, in which HK-1 is still excluded and JP-1 is not.
  set->Replace(L({Fake("HK-1"), Fake("JP-1")}));
  EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"JP-1"}));
}

TEST(GroupBase, CacheFollowsProviderVersions) {
  auto set = Provider("set", L({Fake("A")}));
  auto g = Must(NewSelector(Opt(), Compatible(), {set}));
  auto first = g->GetProxies(false);
  // Compares addresses, not contents: while no provider has changed, the same list object is
  // handed out again.
  EXPECT_EQ(first.get(), g->GetProxies(false).get());
  set->Replace(L({Fake("B")}));
  auto second = g->GetProxies(false);
  // The test still holds the first list, so its memory cannot be reused and the two addresses can
  // be compared.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"B"}));
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"A"}));  // a held list never changes
}

TEST(GroupBase, TouchReachesEveryProvider) {
  auto p1 = Provider("p1", L({Fake("A")}));
  auto p2 = Provider("p2", L({Fake("B")}));
  auto g = Must(NewSelector(Opt(), Compatible(), {p1, p2}));
  g->GetProxies(true);
  // Asking without the touch flag leaves both counters at 1.
  g->GetProxies(false);
  EXPECT_EQ(p1->touches(), 1);
  EXPECT_EQ(p2->touches(), 1);
}

// The rule engine's dialect over UTF-8: inline options, look-behind,
// classes of characters rather than bytes, anchors.
TEST(GroupBase, FilterDialectOverNonAsciiNames) {
  // With a single expression the result keeps this order, so the expected lists below depend on
  // the order of the names here.
  const std::vector<std::string> names = {"HK 01", "hk-02", "Hong Kong", "香港 01", "台湾 02",
                                          "日本 03", "🇭🇰 HK", "🇯🇵 JP", "US-hk"};
  struct Case {
    std::string filter, excludeFilter;
    std::vector<std::string> want;
  };
  // Some traces: plain hk is case-sensitive and misses HK 01. In ^..\s\d the two dots must cover
  // two characters, and 香港 is two characters but six bytes, so a byte-wise engine would not match
  // it. The look-behind for 湾 followed by a space excludes 台湾 02 although it ends in a digit. The
  // case with a backtick lists the match of its first expression, 🇯🇵 JP, ahead of names that come
  // earlier in the table.
  const Case cases[] = {
      {"(?i)hk", "", {"HK 01", "hk-02", "🇭🇰 HK", "US-hk"}},
      {"hk", "", {"hk-02", "US-hk"}},
      {"(?<=🇭🇰 )HK", "", {"🇭🇰 HK"}},
      {"[港台]", "", {"香港 01", "台湾 02"}},
      {"^(?i)hk", "", {"HK 01", "hk-02"}},
      {"(?i)^hong\\s*kong$", "", {"Hong Kong"}},
      {"^..\\s\\d", "", {"HK 01", "香港 01", "台湾 02", "日本 03"}},
      {"^🇯🇵`^[^A-Za-z]+ \\d+$", "", {"🇯🇵 JP", "香港 01", "台湾 02", "日本 03"}},
      {"", "(?i)hk|港|^🇯🇵|(?<!\\w)Kong", {"台湾 02", "日本 03"}},
      {"\\d$", "(?<=湾) ", {"HK 01", "hk-02", "香港 01", "日本 03"}},
  };
  for (const auto& k : cases) {
    auto o = Opt();
    o.Filter = k.filter;
    o.ExcludeFilter = k.excludeFilter;
    std::vector<ProxyPtr> members;
    for (const auto& n : names) members.push_back(Fake(n));
    // The members hold no state from the case before: fakes, provider and group are built anew for
    // each one.
    auto [g, err] = NewSelector(o, Compatible(), {Provider("p", members)});
    ASSERT_FALSE(err) << k.filter << " / " << k.excludeFilter << ": " << err.Text();
    EXPECT_EQ(Names(*g->GetProxies(false)), k.want) << k.filter << " / " << k.excludeFilter;
  }
}

TEST(GroupBase, BadFilterFailsConstruction) {
  auto o = Opt();
  o.Filter = "(";
  auto [g, err] = NewSelector(o, Compatible(), {Provider("p", L({Fake("A")}))});
  // The bad expression is reported by the constructor, together with a null group, and not at the
  // first listing.
  EXPECT_TRUE(err);
  EXPECT_EQ(g, nullptr);
}

// --- failure counting -------------------------------------------------------

struct FailureFixture : ::testing::Test {
  // Also called directly by a test that needs a fresh provider and a zero failure count for each
  // of its cases.
  void SetUp() override {
    provider = Provider("p", L({Fake("A")}));
    group = Must(NewFallback(Opt(), Compatible(), {provider}));
  }
  // A failure that many seconds after the fixture began, on the kernel clock.
  void FailAt(int seconds, Error err = Error::New("i/o timeout")) {
    // The second is counted from the start of the fixture, not from the call before, so FailAt(0),
    // FailAt(6), FailAt(7) means steps of 6 s and 1 s. The clock moves forward only; a moment
    // already reached leaves it alone.
    const Duration ahead = start + std::chrono::seconds(seconds) - Clock::now();
    if (ahead > Duration::zero()) clock.Advance(ahead);
    RunTask(group->handleDialFailure(err));
  }
  // Declared before start, since members are initialised in order and start has to be read with
  // the driven clock in place.
  rt::testing::DrivenClock clock;
  const TimePoint start = Clock::now();
  testing::FakeProviderPtr provider;
  std::shared_ptr<Fallback> group;
};

TEST_F(FailureFixture, FifthFailureWithinTheWindowChecksProviders) {
  // Failures at 0, 1, 2 and 3 s make four, which is not enough. The fifth, at 4 s, starts one
  // health check, and the count goes back to 0.
  for (int s = 0; s < 4; ++s) FailAt(s);
  EXPECT_EQ(provider->healthChecks(), 0);
  FailAt(4);
  EXPECT_EQ(provider->healthChecks(), 1);
  EXPECT_EQ(group->FailedTimes(), 0);
}

TEST_F(FailureFixture, FailureAfterTheWindowResetsTheCount) {
  FailAt(0);
  // The window opened at 0 s is over by 6 s. This failure resets the count and is not counted
  // itself, which is why the next one brings it to 1 and not 2.
  FailAt(6);
  EXPECT_EQ(group->FailedTimes(), 0);
  EXPECT_EQ(provider->healthChecks(), 0);
  FailAt(7);  // opens a new window
  EXPECT_EQ(group->FailedTimes(), 1);
}

// A refused connection is known by the error's identity, the way the
// system reports it, not by the words of its text.
TEST_F(FailureFixture, ConnectionRefusedChecksAtOnce) {
  // A listener is opened and closed again to obtain a port number on which a dial is then refused
  // by the system itself.
  int port = 0;
  ::close(testing::ListenLoopback(SOCK_STREAM, port));  // a loopback port nobody listens on
  auto dialed = RunTask(net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                             static_cast<std::uint16_t>(port))));
  ASSERT_TRUE(dialed.err());
  const std::string address = "tcp 127.0.0.1:" + std::to_string(port);
  // The first two carry the refusal inside a wrapping error, the third has only the wording. An
  // implementation that compared text would treat the third like the others.
  const struct {
    const char* what;
    Error err;
    bool atOnce;
  } cases[] = {
      {"refused by the system", errors::OpError("dial", address, dialed.err()), true},
      {"wrapped refusal", Errorf("connect: %w", errors::ConnectionRefused()), true},
      {"text that only reads like one", Error::New("dial tcp 127.0.0.1:1: connect: connection refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FailAt(0, c.err);
    EXPECT_EQ(provider->healthChecks(), c.atOnce ? 1 : 0);
    // A check at once leaves the count at 0; an ordinary failure is the first of its window and
    // leaves 1.
    EXPECT_EQ(group->FailedTimes(), c.atOnce ? 0 : 1);
  }
}

// A group's health check waits on slow peers without holding an io thread:
// with more checks in flight than the runtime has threads, a connection on
// the same runtime still relays at once.
TEST(GroupBase, HealthCheckOfSlowPeersLeavesTheRuntimeFree) {
  int port = 0;
  const int silent = testing::ListenLoopback(SOCK_STREAM, port);  // accepts nothing, answers nothing
  const std::string at = "server: 127.0.0.1, port: " + std::to_string(port);
  // Twice the number of threads: if each check blocked the thread it runs on, no thread would be
  // left for the relay below.
  const int groups = static_cast<int>(rt::Threads()) * 2;
  std::vector<std::shared_ptr<Fallback>> all;
  for (int i = 0; i < groups; ++i) {
    const std::string n = std::to_string(i);
    // Each group gets its own provider with one HTTP proxy at the silent port. The time-out of
    // 2000 ms sets the time scale of the test: the relay has to finish within it, and the checks
    // end after it.
    auto [pd, err] = provider::ParseProxyProvider(
        "slow" + n,
        testing::Yaml("type: inline\npayload:\n  - {name: S" + n + ", type: http, " + at +
                      "}\nhealth-check: {enable: true, url: 'http://127.0.0.1:" + std::to_string(port) +
                      "/', interval: 600, timeout: 2000}\n"),
        nullptr);
    ASSERT_FALSE(err) << err.Text();
    all.push_back(Must(NewFallback(Opt("G" + n), Compatible(), {pd})));
  }
  // Taken before the first check is started, so the time measured at the end covers the whole wait
  // of each one.
  const auto start = Clock::now();
  std::vector<std::future<void>> checks;
  // A strand for each check keeps them from queueing behind one another. The futures let this
  // thread look at them from outside the runtime.
  for (auto& g : all) checks.push_back(asio::co_spawn(rt::NewStrand(), g->baseHealthCheck(), asio::use_future));
  // Every check has reached the silent peer and waits in its accept queue.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::AcceptQueue(port) >= groups; }))
      << testsupport::AcceptQueue(port) << " of " << groups;

  auto relay = []() -> Task<std::string> {
    testing::Pair p = co_await testing::MakePair();
    std::string data(64 * 1024, 'x');
    co_await p.client->Write(std::as_bytes(std::span(data)));
    testing::ReadOut r = co_await testing::ReadN(p.server, data.size());
    p.client->Close();
    p.server->Close();
    co_return r.data;
  };
  // Runs while all the checks are waiting. If they held the threads, the relay could finish only
  // after they timed out, and the next loop would find them done.
  EXPECT_EQ(RunTask(relay()).size(), 64u * 1024);
  for (auto& f : checks)
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the checks are still waiting";

  // The 20 s are an upper bound that keeps a stuck check from hanging the test; the checks are
  // expected to end after their 2 s time-out.
  for (auto& f : checks) ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // 1500 ms is below the configured 2000 ms to leave some slack, yet far above what a check that
  // failed at once would take.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500)) << "each check waited for its time-out";
  // Liveness is asked for the URL of the provider's own health check, which is the one that timed
  // out, not for kURL from the group's options.
  for (auto& g : all) EXPECT_FALSE(g->Proxies().front()->AliveForTestUrl("http://127.0.0.1:" + std::to_string(port) + "/"));
  ::close(silent);
}

TEST(GroupBase, UncountedFailures) {
  // For these four member types no error is counted, whatever it says.
  EXPECT_FALSE(GroupBase::CountsFailure(AdapterType::Direct, Error::New("x")));
  EXPECT_FALSE(GroupBase::CountsFailure(AdapterType::Reject, Error::New("x")));
  EXPECT_FALSE(GroupBase::CountsFailure(AdapterType::Compatible, Error::New("x")));
  EXPECT_FALSE(GroupBase::CountsFailure(AdapterType::Pass, Error::New("x")));
  // Here the error decides, not the type: Vmess counts below with another error. The not-supported
  // error is wrapped, so it has to be recognised through the chain of errors.
  EXPECT_FALSE(GroupBase::CountsFailure(AdapterType::Vmess, Errorf("dial: %w", outbound::ErrNotSupport())));
  EXPECT_TRUE(GroupBase::CountsFailure(AdapterType::Dns, Error::New("x")));
  EXPECT_TRUE(GroupBase::CountsFailure(AdapterType::PassRule, Error::New("x")));
  EXPECT_TRUE(GroupBase::CountsFailure(AdapterType::Vmess, Error::New("x")));
}

TEST(GroupBase, FailedDialIsCountedInTheBackground) {
  auto a = Fake("A");
  a->SetDialError(Error::New("i/o timeout"));
  auto g = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a}))}));
  auto r = RunTask(g->DialContext(Context::Background(), testing::Dest("example.com:443")));
  EXPECT_TRUE(r.err());
  // The dial returns its error without waiting for the bookkeeping, so the count has to be polled.
  EXPECT_TRUE(Eventually([&] { return g->FailedTimes() == 1; }));
}

TEST(GroupBase, DeferredHandshakeReportsItsFirstWrite) {
  auto a = Fake("A");
  auto g = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a}))}));
  // A failed first write counts as a failed dial.
  a->SetEarly(true, Error::New("handshake failed"));
  // The dial itself succeeds, because this member puts off its handshake. Whether it works shows
  // only when the first bytes are written, and the group has to take its verdict from there.
  auto r = RunTask(g->DialContext(Context::Background(), testing::Dest("example.com:443")));
  ASSERT_FALSE(r.err());
  std::string data = "x";
  auto w = RunTask(r.value()->Write(std::as_bytes(std::span(data))));
  EXPECT_TRUE(w.err());
  EXPECT_TRUE(Eventually([&] { return g->FailedTimes() == 1; }));
  // A successful first write clears the count.
  a->SetEarly(true);
  r = RunTask(g->DialContext(Context::Background(), testing::Dest("example.com:443")));
  ASSERT_FALSE(r.err());
  w = RunTask(r.value()->Write(std::as_bytes(std::span(data))));
  EXPECT_FALSE(w.err());
  // The count was 1 from the first half of the test, so 0 shows that the good write reset it.
  EXPECT_EQ(g->FailedTimes(), 0);
}

TEST(GroupBase, SuccessfulDialAppendsTheGroupToTheChain) {
  auto g = Must(NewSelector(Opt("G1"), Compatible(), {Provider("p", L({Fake("A")}))}));
  auto r = RunTask(g->DialContext(Context::Background(), testing::Dest("example.com:443")));
  ASSERT_FALSE(r.err()) << r.err().Text();
  auto* c = net::FindCapability<constant::Connection>(r.value().get());
  ASSERT_NE(c, nullptr);
  // The member comes first and the group adds itself behind it, so the list runs from the inside
  // outwards.
  EXPECT_EQ(c->Chains().Names, (std::vector<std::string>{"A", "G1"}));
}

TEST(GroupBase, URLTestOfEveryMember) {
  auto g = Must(NewSelector(Opt(), Compatible(), {Provider("p", L({Fake("A", true, 10), Fake("B", false)}))}));
  auto r = RunTask(g->URLTest(Context::Background(), kURL, {}));
  EXPECT_FALSE(r.err());
  // The dead B is simply left out. One member that answers is enough for success; an error is
  // given only when none does, as with the second group.
  EXPECT_EQ(r.value(), (std::map<std::string, std::uint16_t>{{"A", 10}}));

  auto dead = Must(NewSelector(Opt(), Compatible(), {Provider("p", L({Fake("A", false), Fake("B", false)}))}));
  r = RunTask(dead->URLTest(Context::Background(), kURL, {}));
  EXPECT_TRUE(r.value().empty());
  EXPECT_EQ(r.err().Text(), "get delay: all proxies timeout");
}

// --- dialer-proxy loops -----------------------------------------------------

TEST(GroupBase, DialerProxyLoopThroughAGroupIsAnError) {
  // A dials its server through G, and G's choice is A.
  auto a = Fake("A");
  auto g = Must(NewSelector(Opt("G"), Compatible(), {Provider("p", L({a}))}));
  a->SetDialVia(g);
  auto r = RunTask(g->DialContext(Context::Background(), testing::Dest("example.com:443")));
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().Text().find("dialer-proxy loop detected"), std::string::npos) << r.err().Text();
  EXPECT_EQ(a->dials(), 1);  // the second entry into G with A is refused before dialing
  a->SetDialVia(nullptr);  // break the reference cycle
}

TEST(GroupBase, LoopAcrossTwoGroupsIsAnError) {
  auto a = Fake("A");
  auto b = Fake("B");
  auto g1 = Must(NewURLTest(Opt("G1"), Compatible(), {Provider("p1", L({a}))}));
  auto g2 = Must(NewFallback(Opt("G2"), Compatible(), {Provider("p2", L({b}))}));
  // A reaches its server through G2, whose member B goes through G1, whose member is A again. The
  // expected text shows the whole path up to the point where G1 is entered with A a second time.
  a->SetDialVia(g2);
  b->SetDialVia(g1);
  auto r = RunTask(g1->DialContext(Context::Background(), testing::Dest("example.com:443")));
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().Text().find("G1 -> A -> G2 -> B -> G1 -> A"), std::string::npos) << r.err().Text();
  // The shared pointers form a ring from A over G2 and B to G1 and back to A, so neither side
  // would be freed while the links stand.
  a->SetDialVia(nullptr);
  b->SetDialVia(nullptr);
}

// The routing engine's proxy table, for dialer-proxy lookups by name.
class TableTunnel final : public proxydialer::Tunnel {
 public:
  constant::ProxyPtr LookupProxy(const std::string& name) const override {
    // The pointer is copied under the lock, so the proxy stays alive for the caller even if the
    // table changes right after. An unknown name gives null.
    std::lock_guard lk(mu);
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
  }
  Task<void> HandleTCPConn(constant::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
  // Mutable because the const lookup locks it. The test takes it too when it fills or clears the
  // table.
  mutable std::mutex mu;
  std::map<std::string, constant::ProxyPtr> table;
};

TEST(GroupBase, RealOutboundWhoseDialerProxyLeadsBackIsAnError) {
  auto tunnel = std::make_shared<TableTunnel>();
  // A names G before G exists, since G needs A as its member. Parsing has to succeed with the
  // table still empty; the name matters only at the dial.
  auto [a, err] = adapter::ParseProxy(
      testing::Yaml("{name: A, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: G}"),
      {adapter::WithTunnelForAPI(tunnel)});
  ASSERT_FALSE(err) << err.Text();
  auto g = Must(NewSelector(Opt("G"), Compatible(), {Provider("p", {a})}));
  {
    // The lock is held for this block only. The dial below calls LookupProxy, which takes the same
    // non-recursive mutex and would wait on it for ever.
    std::lock_guard lk(tunnel->mu);
    tunnel->table["G"] = adapter::NewProxy(g);
    tunnel->table["A"] = a;
  }
  auto r = RunTask(g->DialContext(Context::Background(), testing::Dest("example.com:443")));
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().Text().find("dialer-proxy loop detected: G -> A -> G -> A"), std::string::npos) << r.err().Text();
  std::lock_guard lk(tunnel->mu);
  // Gives up the table's references to the group and to A.
  tunnel->table.clear();
}

TEST(GroupBase, ChainThroughAnotherGroupIsFine) {
  auto a = Fake("A");
  auto b = Fake("B");
  auto inner = Must(NewSelector(Opt("inner"), Compatible(), {Provider("p2", L({b}))}));
  auto outer = Must(NewSelector(Opt("outer"), Compatible(), {Provider("p1", L({a}))}));
  // A goes through another group, but B dials directly and nothing leads back to outer. Passing
  // through a second group is not taken for a loop in itself.
  a->SetDialVia(inner);
  auto r = RunTask(outer->DialContext(Context::Background(), testing::Dest("example.com:443")));
  EXPECT_FALSE(r.err()) << r.err().Text();
  a->SetDialVia(nullptr);
}

// --- selector -----------------------------------------------------------------

TEST(Selector, ChoiceTable) {
  auto set = Provider("p", L({Fake("A"), Fake("B")}));
  auto s = Must(NewSelector(Opt(), Compatible(), {set}));
  EXPECT_EQ(s->Now(), "A");
  EXPECT_FALSE(RunTask(s->Set("B")));
  EXPECT_EQ(s->Now(), "B");
  // Set checks the name against the members, and a refused name leaves the earlier choice in
  // place.
  EXPECT_EQ(RunTask(s->Set("X")).Text(), "proxy not exist");
  EXPECT_EQ(s->Now(), "B");

  // ForceSet takes a name unchecked. While no member is called X the first member is used, and the
  // name is remembered: as soon as the provider delivers an X, it becomes the choice.
  s->ForceSet("X");
  EXPECT_EQ(s->Now(), "A");
  set->Replace(L({Fake("A"), Fake("B"), Fake("X")}));
  EXPECT_EQ(s->Now(), "X");
  s->ForceSet("");
  EXPECT_EQ(s->Now(), "A");
}

TEST(Selector, DisableUDP) {
  auto o = Opt();
  auto a = Fake("A");
  auto s = Must(NewSelector(o, Compatible(), {Provider("p", L({a}))}));
  EXPECT_TRUE(s->SupportUDP());
  // The option outweighs the member, which supports UDP just as before.
  o.DisableUDP = true;
  s = Must(NewSelector(o, Compatible(), {Provider("p", L({a}))}));
  EXPECT_FALSE(s->SupportUDP());
}

TEST(Selector, JSONBlanksTheDefaultTestURL) {
  auto o = Opt();
  o.URL = DefaultTestURL();
  auto s = Must(NewSelector(o, Compatible(), {Provider("p", L({Fake("A")}))}));
  auto [text, textErr] = s->AsJSON();
  ASSERT_FALSE(textErr);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["testUrl"], "");
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["emptyFallback"], "COMPATIBLE");
  // A selector reports its choice as now and has no fixed entry, in contrast to the fallback
  // group.
  EXPECT_FALSE(j.contains("fixed"));

  o.URL = kURL;
  s = Must(NewSelector(o, Compatible(), {Provider("p", L({Fake("A")}))}));
  {
    auto again = s->AsJSON();
    ASSERT_FALSE(again.err());
    text = again.value();
  }
  EXPECT_EQ(nlohmann::json::parse(text)["testUrl"], kURL);
}

// --- url-test ---------------------------------------------------------------

struct URLTestFixture : ::testing::Test {
  // Builds provider and group anew, so a second call in one test starts without the earlier
  // choice.
  void Make(std::vector<ProxyPtr> members, std::uint16_t tolerance) {
    provider = Provider("p", std::move(members));
    group = Must(NewURLTest(Opt(), Compatible(), {provider}, {WithTolerance(tolerance)}));
  }
  // A choice is kept for 10 s. One second more makes sure that the next Now() decides again
  // instead of returning the kept one.
  void Age() { clock.Advance(std::chrono::seconds(11)); }
  rt::testing::DrivenClock clock;
  testing::FakeProviderPtr provider;
  std::shared_ptr<URLTestGroup> group;
};

TEST_F(URLTestFixture, ToleranceTable) {
  auto a = Fake("A", true, 300), b = Fake("B", true, 200), c = Fake("C", true, 150);
  // The current member gives way only when its delay exceeds the best delay plus the tolerance. A
  // is faster than C after the first change, 120 against 150, but the limit is 220; once C rises
  // to 250 it is over the limit.
  Make(L({a, b, c}), 100);
  EXPECT_EQ(group->Now(), "C");
  a->Set(true, 120);
  Age();
  EXPECT_EQ(group->Now(), "C");  // 150 <= 120 + 100
  c->Set(true, 250);
  Age();
  EXPECT_EQ(group->Now(), "A");  // 250 > 220
}

TEST_F(URLTestFixture, CurrentFirstMemberWithinToleranceStays) {
  auto a = Fake("A", true, 100), b = Fake("B", true, 150);
  Make(L({a, b}), 60);
  EXPECT_EQ(group->Now(), "A");
  b->Set(true, 50);
  Age();
  EXPECT_EQ(group->Now(), "A");  // 100 <= 50 + 60
}

TEST_F(URLTestFixture, DeadCurrentIsReplacedAfterTheChoiceAges) {
  auto a = Fake("A", true, 100), b = Fake("B", true, 200);
  Make(L({a, b}), 0);
  EXPECT_EQ(group->Now(), "A");
  a->Set(false, 0);
  EXPECT_EQ(group->Now(), "A");  // the choice is kept for 10 s
  Age();
  EXPECT_EQ(group->Now(), "B");
}

TEST_F(URLTestFixture, FailureTriggeredHealthCheckDropsTheChoice) {
  auto a = Fake("A", true, 100), b = Fake("B", true, 200);
  Make(L({a, b}), 0);
  EXPECT_EQ(group->Now(), "A");
  a->Set(false, 0);
  // No ageing step follows: the health check itself discards the kept choice, so the dead A is
  // replaced at once rather than after 10 s.
  RunTask(group->healthCheck());
  EXPECT_EQ(provider->healthChecks(), 1);
  EXPECT_EQ(group->Now(), "B");
}

TEST_F(URLTestFixture, NothingAliveGivesTheFirstMember) {
  Make(L({Fake("A", false), Fake("B", false)}), 0);
  EXPECT_EQ(group->Now(), "A");
  // Untested members count as alive with the same delay, and the tie goes to the first in the
  // list.
  Make(L({Fake("A"), Fake("B")}), 0);  // none tested: every delay 65535
  EXPECT_EQ(group->Now(), "A");
}

TEST_F(URLTestFixture, FixedMemberWhileAlive) {
  auto a = Fake("A", true, 10), b = Fake("B", true, 500);
  Make(L({a, b}), 0);
  // The fixing outweighs the delays: B is chosen with 500 although A has 10 and the tolerance is
  // 0.
  ASSERT_FALSE(RunTask(group->Set("B")));
  EXPECT_EQ(group->Now(), "B");
  b->Set(false, 0);
  // While B is dead the group chooses by delay but keeps the fixing, so B returns when it is alive
  // again. A fallback group gives the fixing up in the same situation.
  Age();
  EXPECT_EQ(group->Now(), "A");
  b->Set(true, 500);
  Age();
  EXPECT_EQ(group->Now(), "B");  // the fixing was kept
  group->ForceSet("");
  EXPECT_EQ(group->Now(), "A");
  EXPECT_EQ(RunTask(group->Set("X")).Text(), "proxy not exist");
}

TEST_F(URLTestFixture, ChoiceIsSharedForTenSeconds) {
  auto a = Fake("A", true, 100), b = Fake("B", true, 200);
  Make(L({a, b}), 0);
  EXPECT_EQ(group->Now(), "A");
  b->Set(true, 10);
  // At 9 s the kept choice still holds, so the faster B, now at 10 against 100, goes unnoticed.
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(group->Now(), "A");
  group->ForceSet("");  // a reset takes effect at once
  EXPECT_EQ(group->Now(), "B");
}

TEST_F(URLTestFixture, MaximumToleranceKeepsALiveCurrent) {
  auto a = Fake("A", true, 60000), b = Fake("B", true, 1);
  // Tests the sum at its upper end. With the best delay at 1 the limit is 1 + 65535 = 65536, which
  // needs more than 16 bits; cut down to 16 it would be 0, and B with 65000 would wrongly lose to
  // A.
  Make(L({a, b}), 65535);
  b->Set(true, 70);
  EXPECT_EQ(group->Now(), "B");
  b->Set(true, 65000);
  a->Set(true, 1);
  Age();
  EXPECT_EQ(group->Now(), "B");
}

TEST_F(URLTestFixture, GroupTestUsesItsOwnURL) {
  auto a = Fake("A", true, 10);
  Make(L({a}), 0);
  (void)RunTask(group->URLTest(Context::Background(), "https://other.example/", {}));
  // The URL passed to the group is not used for the members: A sees the group's configured one.
  EXPECT_EQ(a->testedURLs(), (std::vector<std::string>{kURL}));
}

// --- fallback ---------------------------------------------------------------

TEST(Fallback, ChoiceTable) {
  auto a = Fake("A", false), b = Fake("B"), c = Fake("C");
  auto f = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a, b, c}))}));
  // Delays play no part here; the first live member in list order is taken.
  EXPECT_EQ(f->Now(), "B");

  f->ForceSet("C");
  EXPECT_EQ(f->Now(), "C");
  c->Set(false, 0);
  // The walk that finds C dead drops the fixing and looks after C only.
  EXPECT_EQ(f->Now(), "A");
  // The call that found C dead had already passed B, which is alive but was not the fixed one.
  // Behind C there was nobody left, so it returned the first member, the dead A. With the fixing
  // gone, the next call starts from the top and gets B.
  EXPECT_EQ(f->Fixed(), "");
  EXPECT_EQ(f->Now(), "B");
  c->Set(true, 0);
  EXPECT_EQ(f->Now(), "B");  // not fixed again
}

TEST(Fallback, DroppedFixingTakesTheNextLiveMember) {
  auto a = Fake("A"), b = Fake("B", false), c = Fake("C");
  auto f = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a, b, c}))}));
  f->ForceSet("B");
  // A is alive but passed over as long as B is fixed. At the dead B the fixing is dropped and the
  // walk goes on from there, so C is taken first; only the next call returns to A.
  EXPECT_EQ(f->Now(), "C");
  EXPECT_EQ(f->Now(), "A");
}

TEST(Fallback, AllDeadAndUnknownFixing) {
  auto a = Fake("A", false), b = Fake("B", false);
  auto f = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a, b}))}));
  EXPECT_EQ(f->Now(), "A");
  b->Set(true, 0);
  // The walk finds no member of this name, so it neither drops the fixing nor accepts B, which is
  // alive again, and ends with the first member.
  f->ForceSet("X");
  EXPECT_EQ(f->Now(), "A");  // dead, but the fixing names no member
  EXPECT_EQ(f->Fixed(), "X");
}

TEST(Fallback, SetOfADeadMemberTestsItAtOnce) {
  auto a = Fake("A"), b = Fake("B", false);
  auto f = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a, b}))}));
  EXPECT_EQ(RunTask(f->Set("X")).Text(), "proxy not exist");
  EXPECT_FALSE(RunTask(f->Set("B")));
  // Set returns no error although the member stays dead after its test; the outcome shows in the
  // next Now(), which drops the fixing.
  EXPECT_EQ(b->tests(), 1);
  EXPECT_EQ(f->Now(), "A");  // still dead: the fixing is dropped
  EXPECT_EQ(f->Fixed(), "");
  EXPECT_FALSE(RunTask(f->Set("A")));
  EXPECT_EQ(a->tests(), 0);  // alive: no test
}

TEST(Fallback, SetTestsTheDeadMemberWithoutHoldingItsThread) {
  // The test of a dead member runs on the setter's executor; a setter that
  // waited for it on that one thread would stop everything else there.
  auto a = Fake("A"), b = Fake("B", false);
  // Makes the test last long enough for the ticker on the same thread to show whether it can run
  // meanwhile.
  b->SetTestDuration(std::chrono::milliseconds(300));
  auto f = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({a, b}))}));
  auto [err, ticks] = testing::RunBesideTicker(f->Set("B"));
  EXPECT_FALSE(err);
  EXPECT_EQ(b->tests(), 1);
  EXPECT_GE(ticks, 10) << "the other task of the thread stood still during the test";
  EXPECT_EQ(f->Now(), "A");
}

TEST(Fallback, JSON) {
  auto f = Must(NewFallback(Opt(), Compatible(), {Provider("p", L({Fake("A")}))}));
  f->ForceSet("A");
  auto [text, textErr] = f->AsJSON();
  ASSERT_FALSE(textErr);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["fixed"], "A");
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(j["type"], "Fallback");
  EXPECT_EQ(j["testUrl"], kURL);
  // Keys in byte order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// --- load-balance -----------------------------------------------------------

constant::MetadataPtr Meta(std::string host, std::string dst = "", std::string src = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  // make_address throws on text that is not an address, so an empty argument skips the field and
  // leaves it unset.
  if (!dst.empty()) m->DstIP = boost::asio::ip::make_address(dst);
  if (!src.empty()) m->SrcIP = boost::asio::ip::make_address(src);
  return m;
}

TEST(LoadBalance, Keys) {
  EXPECT_EQ(getKey(nullptr), "");
  EXPECT_EQ(getKey(Meta("a.example.com").get()), "example.com");
  EXPECT_EQ(getKey(Meta("b.example.com").get()), "example.com");
  EXPECT_EQ(getKey(Meta("www.bbc.co.uk").get()), "bbc.co.uk");
  EXPECT_EQ(getKey(Meta("203.0.113.5").get()), "203.0.113.5");
  EXPECT_EQ(getKey(Meta("", "198.51.100.7").get()), "198.51.100.7");
  EXPECT_EQ(getKey(Meta("co.uk", "198.51.100.7").get()), "198.51.100.7");
  // Source address and domain key are joined directly, without a separator.
  EXPECT_EQ(getKeyWithSrcAndDst(Meta("x.example.com", "", "10.0.0.1").get()), "10.0.0.1example.com");
}

TEST(LoadBalance, JumpHash) {
  // Zero buckets give 0 rather than a negative or undefined index.
  EXPECT_EQ(jumpHash(12345, 0), 0);
  EXPECT_EQ(jumpHash(12345, 1), 0);
  // Published reference values of the algorithm.
  EXPECT_EQ(jumpHash(1, 1), 0);
  EXPECT_EQ(jumpHash(0xDEAD10CC, 1), 0);
  EXPECT_EQ(jumpHash(0xDEAD10CC, 666), 361);
  EXPECT_EQ(jumpHash(256, 1024), 520);
  // Growing the bucket count moves a key only to the new bucket.
  for (std::uint64_t k = 0; k < 200; ++k) {
    // Buckets are numbered from 0, so going from 10 to 11 adds bucket 10. A key may stay or move
    // there; a move between two old buckets would reshuffle connections for no reason.
    auto before = jumpHash(k * 7919, 10), after = jumpHash(k * 7919, 11);
    EXPECT_TRUE(after == before || after == 10);
  }
}

TEST(LoadBalance, ConsistentHashingSameDomainSameMember) {
  std::vector<ProxyPtr> members;
  for (int i = 0; i < 8; ++i) members.push_back(Fake("P" + std::to_string(i)));
  auto fn = strategyConsistentHashing(kURL);
  for (int i = 0; i < 20; ++i) {
    auto host = "h" + std::to_string(i);
    // Both hosts reduce to the same key, for example h3.com. Which member it gives is left open;
    // only that the two agree is checked.
    EXPECT_EQ(fn(members, Meta("a." + host + ".com").get(), true), fn(members, Meta("b." + host + ".com").get(), true));
  }
}

TEST(LoadBalance, ConsistentHashingWalksOnWhenTheHashedMemberIsDead) {
  auto fn = strategyConsistentHashing(kURL);
  auto m = Meta("example.com");
  // Both vectors hold the same objects: the fakes to change their liveness, the members in the
  // type that the strategy takes.
  std::vector<FakeProxyPtr> fakes;
  std::vector<ProxyPtr> members;
  for (int i = 0; i < 4; ++i) {
    fakes.push_back(Fake("P" + std::to_string(i)));
    members.push_back(fakes.back());
  }
  // The five hashed picks, in order.
  std::uint64_t h = hashKey(getKey(m.get()));
  std::vector<int> picks;
  for (int i = 0; i < 5; ++i) picks.push_back(jumpHash(h + static_cast<std::uint64_t>(i), 4));
  EXPECT_EQ(fn(members, m.get(), true), members[static_cast<std::size_t>(picks[0])]);
  // The first pick dead: the first live one of the next picks.
  fakes[static_cast<std::size_t>(picks[0])]->Set(false, 0);
  ProxyPtr expected;
  for (int p : picks)
    if (fakes[static_cast<std::size_t>(p)]->AliveForTestUrl(kURL)) {
      expected = members[static_cast<std::size_t>(p)];
      break;
    }
  // All five picks can be the one dead member. The strategy then goes through the list in order
  // and takes the first live one, so the test does the same.
  if (!expected)
    for (const auto& f : fakes)
      if (f->AliveForTestUrl(kURL)) {
        expected = f;
        break;
      }
  EXPECT_EQ(fn(members, m.get(), true), expected);
  // Every hashed pick dead: the first live member in order.
  for (int p : picks) fakes[static_cast<std::size_t>(p)]->Set(false, 0);
  expected = nullptr;
  for (const auto& f : fakes)
    if (f->AliveForTestUrl(kURL)) {
      expected = f;
      break;
    }
  // The picks may have covered all four members, in which case nobody is alive and the first
  // member is the answer.
  EXPECT_EQ(fn(members, m.get(), true), expected ? expected : members[0]);
  for (auto& f : fakes) f->Set(false, 0);
  EXPECT_EQ(fn(members, m.get(), true), members[0]);
}

TEST(LoadBalance, RoundRobinTable) {
  auto a = Fake("A"), b = Fake("B"), c = Fake("C");
  std::vector<ProxyPtr> members = L({a, b, c});
  // The strategy keeps a position between calls and does not need the metadata, hence the null
  // pointers below. The last argument says whether a pick moves the position.
  auto fn = strategyRoundRobin(kURL);
  std::vector<std::string> seq;
  for (int i = 0; i < 4; ++i) seq.push_back(fn(members, nullptr, true)->Name());
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "B", "C", "A"}));

  // A new strategy object, so the position starts from the first member again. With B dead it is
  // stepped over, and the turns alternate between A and C.
  fn = strategyRoundRobin(kURL);
  b->Set(false, 0);
  seq.clear();
  for (int i = 0; i < 4; ++i) seq.push_back(fn(members, nullptr, true)->Name());
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "C", "A", "C"}));

  // Untouched picks do not move the position.
  EXPECT_EQ(fn(members, nullptr, false)->Name(), "A");
  EXPECT_EQ(fn(members, nullptr, false)->Name(), "A");

  a->Set(false, 0);
  c->Set(false, 0);
  // With all members dead the first one is returned each time, and these picks do not move the
  // position even though the flag is set.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fn(members, nullptr, true)->Name(), "A");
  c->Set(true, 0);
  EXPECT_EQ(fn(members, nullptr, true)->Name(), "C");  // the position stayed at A
}

TEST(LoadBalance, StickySessions) {
  std::int64_t nowNs = 1'700'000'000'000'000'000;
  std::vector<FakeProxyPtr> fakes;
  std::vector<ProxyPtr> members;
  for (int i = 0; i < 6; ++i) {
    fakes.push_back(Fake("P" + std::to_string(i)));
    members.push_back(fakes.back());
  }
  // The clock is passed in as a function over nowNs, captured by reference, so the test moves time
  // by changing the variable.
  auto fn = strategyStickySessions(kURL, [&] { return nowNs; });
  auto m = Meta("www.example.com", "", "192.0.2.10");
  ProxyPtr first = fn(members, m.get(), true);
  // Ten picks at 30 s intervals span 300 s; as the session is in use all along, it keeps its
  // member.
  for (int i = 0; i < 10; ++i) {
    nowNs += 30'000'000'000;  // 30 s
    EXPECT_EQ(fn(members, m.get(), true), first);
  }
  // The member dies: a new live pick is drawn and kept.
  std::static_pointer_cast<testing::FakeProxy>(first)->Set(false, 0);
  ProxyPtr second = fn(members, m.get(), true);
  // The first member is also the answer when no live pick is found. If that is the very member
  // just killed, there is nothing to assert about it being alive or being kept.
  if (second != members[0] || fakes[0]->AliveForTestUrl(kURL)) {
    EXPECT_TRUE(second->AliveForTestUrl(kURL));
    nowNs += 1'000'000'000;
    EXPECT_EQ(fn(members, m.get(), true), second);
  }
  // Every member dead: the first member.
  for (auto& f : fakes) f->Set(false, 0);
  EXPECT_EQ(fn(members, m.get(), true), members[0]);
}

TEST(LoadBalance, StrategyNamesAndUDP) {
  auto [bad, err] = NewLoadBalance(Opt(), Compatible(), {Provider("p", L({Fake("A")}))}, "random");
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.Text(), "unsupported strategy: random");

  auto a = Fake("A");
  // The group reports UDP support even though its only member has none; in the second group the
  // option turns it off.
  a->udp = false;
  auto o = Opt();
  auto lb = Must(NewLoadBalance(o, Compatible(), {Provider("p", L({a}))}, "round-robin"));
  EXPECT_TRUE(lb->SupportUDP());
  o.DisableUDP = true;
  lb = Must(NewLoadBalance(o, Compatible(), {Provider("p", L({a}))}, "sticky-sessions"));
  EXPECT_FALSE(lb->SupportUDP());
  auto [text, textErr] = lb->AsJSON();
  ASSERT_FALSE(textErr);
  auto j = nlohmann::json::parse(text);
  // The member is picked for each connection from its metadata or by turn, so there is no current
  // or fixed member to report.
  EXPECT_FALSE(j.contains("now"));
  EXPECT_FALSE(j.contains("fixed"));
  EXPECT_EQ(j["type"], "LoadBalance");
}

}  // namespace
}  // namespace ostrel::outboundgroup
