/*
 * Runs a Tunnel against fake outbounds and loopback sockets, and checks how it maps metadata,
 * chooses a route, dials with bounded retries, relays bytes and logs. The fixture builds a new
 * tunnel with the same proxy table for each test; a test then installs the rules, hooks or sniffer
 * it needs. Routing tests call resolveMetadata through Resolve, while the TCP tests pass an
 * accepted socket to HandleTCPConn, mostly through Handle, and play the client on the other end.
 * Those tests have to end the connection and wait for its future, because TearDown expects the
 * statistics manager to become idle.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/retry.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::tunnel {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::RunTask;
using namespace ostrel::tunnel::testing;

// The span only borrows the string's storage, so the string must live until the write that uses it
// has completed.
std::span<const std::byte> Bytes(const std::string& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// With a name, TCPSniff rewrites the metadata as if that name had been found in the stream; with
// an empty name it reports failure and leaves the metadata alone.
class FakeSniffer final : public SnifferDispatcher {
 public:
  explicit FakeSniffer(bool enable, std::string name = "") : enable_(enable), name_(std::move(name)) {}
  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(net::BufferedConnPtr, MetadataPtr m) override {
    // Counted before the name is checked, so a sniff that finds nothing is counted as well.
    ++calls;
    if (name_.empty()) co_return false;
    m->SniffHost = m->Host = name_;
    // The old address is dropped along with the rename, so the destination has to come from the
    // sniffed name.
    m->DstIP.reset();
    co_return true;
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr, constant::PacketSenderPtr s) override { return s; }
  // Atomic because the sniff runs inside the connection's coroutine while the test reads the count
  // from its own thread.
  std::atomic<int> calls{0};

 private:
  bool enable_;
  std::string name_;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::SILENT);
    t = std::make_shared<Tunnel>(Options{&manager});
    direct = std::make_shared<LoopbackProxy>("DIRECT");
    proxy = std::make_shared<LoopbackProxy>("PROXY", AdapterType::Socks5);
    reject = std::make_shared<RejectProxy>();
    global = std::make_shared<FakeProxy>("GLOBAL", AdapterType::Selector);
    // GLOBAL is a group that currently selects PROXY, so traffic sent to GLOBAL ends at a working
    // loopback outbound.
    global->next = proxy;
    pass = std::make_shared<FakeProxy>("PASS", AdapterType::Pass);
    passRule = std::make_shared<FakeProxy>("PASS-RULE", AdapterType::PassRule);
    // A group whose selection is PASS, for checking that the rule walk looks through a group at
    // what it selects.
    groupToPass = std::make_shared<FakeProxy>("to-pass", AdapterType::Selector);
    groupToPass->next = pass;
    noUdp = std::make_shared<LoopbackProxy>("NO-UDP", AdapterType::Http);
    // Works for TCP but refuses UDP, so one rule list can give different answers for the two
    // networks.
    noUdp->udp = false;
    t->UpdateProxies(ProxyMap{{"DIRECT", direct},
                              {"PROXY", proxy},
                              {"REJECT", reject},
                              {"GLOBAL", global},
                              {"PASS", pass},
                              {"PASS-RULE", passRule},
                              {"to-pass", groupToPass},
                              {"NO-UDP", noUdp}},
                     {});
    // Connections are held back unless the tunnel is running, so the status changes once the table
    // is in place.
    t->OnRunning();
  }
  // A test that leaves a connection open is expected to fail here, so each one closes its client
  // and waits for the handler.
  void TearDown() override { EXPECT_TRUE(WaitIdle(manager)); }

  static MetadataPtr Meta(std::string host, std::uint16_t port = 80, constant::NetWork net = constant::NetWork::TCP) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = net;
    m->Type = constant::Type::HTTP;
    // ProcessLookupByMode expects exactly this source address and port in its hook; change both
    // places together.
    m->SrcIP = Ip("127.0.0.1");
    m->SrcPort = 40000;
    m->Host = std::move(host);
    m->DstPort = port;
    return m;
  }

  // Resolving writes into the record passed in, such as the looked-up address or the process name,
  // so tests that check those fields keep their own pointer.
  Route Resolve(const MetadataPtr& m) { return RunTask(t->resolveMetadata(m)); }

  // The tunnel holds a pointer to the manager. Members are destroyed in reverse order, so the
  // manager has to be declared before t to outlive it.
  statistic::Manager manager;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<LoopbackProxy> direct, proxy, noUdp;
  std::shared_ptr<RejectProxy> reject;
  std::shared_ptr<FakeProxy> global, pass, passRule, groupToPass;
};

// --- metadata -------------------------------------------------------------------------

TEST(FixMetadataTest, LiteralHostsAndMappedAddresses) {
  struct Case {
    std::string host, dst, wantHost, wantDst;
  } cases[] = {
      {"10.0.0.1", "", "", "10.0.0.1"},
      {"", "::ffff:10.0.0.1", "", "10.0.0.1"},
      {"::ffff:1.2.3.4", "", "", "1.2.3.4"},
      {"2001:db8::1", "", "", "2001:db8::1"},
      {"example.com", "1.1.1.1", "example.com", "1.1.1.1"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = Ip(c.dst.c_str());
    Tunnel::fixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host << c.dst;
    EXPECT_EQ(constant::AddrText(m.DstIP), c.wantDst) << c.host << c.dst;
  }
}

// Plays the DNS mapping and the hosts table for the metadata tests. Some addresses are left
// without a record on purpose, so that the failing and the untouched paths can be reached too.
Hooks MappingHooks() {
  Hooks h;
  h.MappingEnabled = [] { return true; };
  h.FindHostByIP = [](const IPAddr& ip) -> std::optional<std::string> {
    if (ip == Ip("198.18.0.7")) return "fake.test";
    if (ip == Ip("10.1.1.1")) return "mapped.test";
    if (ip == Ip("10.2.2.2")) return "aliased.test";
    return std::nullopt;
  };
  // Compares the upper 16 bits, so all of 198.18.x.x counts as fake: 198 * 256 + 18 = 50706. The
  // is_v4 check must come first, because to_v4 throws for an IPv6 address.
  h.IsFakeIP = [](const IPAddr& ip) { return ip.is_v4() && (ip.to_v4().to_uint() >> 16) == ((198u << 8) | 18u); };
  h.SearchHosts = [](std::string_view host, bool wantAlias) {
    HostSearch s;
    // An address entry answers only when no alias is wanted.
    if (host == "mapped.test" && !wantAlias) s = {HostValue{false, "", {Ip("10.9.9.9")}}, true};
    if (host == "aliased.test" || host == "alias.test") {
      s.Value = HostValue{true, "target.test", {}};
      // The alias is filled in for either kind of search but counts as found only when the caller
      // asked for aliases, so callers have to look at Found and not at Value alone.
      s.Found = wantAlias;
    }
    return s;
  };
  return h;
}

TEST_F(TunnelTest, PreHandleMapsAddressesBackToNames) {
  t->SetHooks(MappingHooks());
  struct Case {
    std::string host, dst;
    std::string wantHost, wantDst;
    constant::DNSMode wantMode;
    std::string wantErr;
  } cases[] = {
      {"", "198.18.0.7", "fake.test", "", constant::DNSMode::FakeIP, ""},
      {"", "10.1.1.1", "mapped.test", "10.9.9.9", constant::DNSMode::Mapping, ""},
      {"", "10.2.2.2", "target.test", "10.2.2.2", constant::DNSMode::Mapping, ""},
      {"", "198.18.0.99", "", "198.18.0.99", constant::DNSMode::Normal, "fake DNS record 198.18.0.99 missing"},
      {"", "10.3.3.3", "", "10.3.3.3", constant::DNSMode::Normal, ""},
      {"alias.test", "", "target.test", "", constant::DNSMode::Normal, ""},
      {"plain.test", "", "plain.test", "", constant::DNSMode::Normal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.dst);
    Metadata m;
    m.Host = c.host;
    // An empty string leaves DstIP unset, which AddrText shows as empty text again in the
    // comparison below.
    if (!c.dst.empty()) m.DstIP = Ip(c.dst.c_str());
    Error e = t->preHandleMetadata(m);
    EXPECT_EQ(e.Text(), c.wantErr);
    EXPECT_EQ(m.Host, c.wantHost);
    EXPECT_EQ(constant::AddrText(m.DstIP), c.wantDst);
    EXPECT_EQ(m.DNSMode, c.wantMode);
  }
  t->SetHooks(Hooks{});
  Metadata m;
  m.DstIP = Ip("198.18.0.7");
  EXPECT_FALSE(t->preHandleMetadata(m)) << "without an enhancer nothing is mapped";
  EXPECT_TRUE(m.Host.empty());
}

// --- routing -----------------------------------------------------------------------------

TEST_F(TunnelTest, ModesPickTheirOutbound) {
  // A catch-all to REJECT, so that a mode which wrongly asked the rules would show REJECT instead
  // of its own outbound.
  auto rule = std::make_shared<FakeRule>(constant::RuleType::MATCH, "", "REJECT",
                                         [](Metadata&, const constant::RuleMatchHelper&) { return true; });
  t->UpdateRules({rule}, {}, {});
  struct Case {
    constant::TunnelMode mode;
    std::string want;
    bool ruled;
  } cases[] = {{constant::TunnelMode::Global, "GLOBAL", false},
               {constant::TunnelMode::Direct, "DIRECT", false},
               {constant::TunnelMode::Rule, "REJECT", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The rule object is shared by the cases, so its counter starts again for each.
    rule->calls = 0;
    t->SetMode(c.mode);
    Route r = Resolve(Meta("example.com"));
    ASSERT_FALSE(r.Err) << r.Err.Text();
    // The route names the group itself: Global mode gives GLOBAL, not the PROXY it selects.
    EXPECT_EQ(r.Proxy->Name(), c.want);
    EXPECT_EQ(r.Rule != nullptr, c.ruled);
    // Global and Direct mode must not evaluate the rule at all, not merely ignore its result.
    EXPECT_EQ(rule->calls.load(), c.ruled ? 1 : 0);
  }
}

TEST_F(TunnelTest, RuleWalkSkipsWhatCannotCarryTheFlow) {
  // x.a.test matches the first five rules and b.test only the last, so the order of the targets
  // decides the outcome. TCP passes over three entries and stops at NO-UDP; UDP passes over that
  // one too and stops at PASS-RULE.
  t->UpdateRules({DomainSuffix("a.test", "PASS"), DomainSuffix("a.test", "to-pass"), DomainSuffix("a.test", "missing"),
                  DomainSuffix("a.test", "NO-UDP"), DomainSuffix("a.test", "PASS-RULE"), Match("PROXY")},
                 {}, {});
  Route tcp = Resolve(Meta("x.a.test"));
  EXPECT_EQ(tcp.Proxy->Name(), "NO-UDP") << "PASS, a group choosing PASS and unknown targets are skipped";
  Route udp = Resolve(Meta("x.a.test", 53, constant::NetWork::UDP));
  EXPECT_EQ(udp.Proxy->Name(), "PASS-RULE") << "an outbound without UDP is skipped for UDP; PASS-RULE is not";
  Route other = Resolve(Meta("b.test"));
  EXPECT_EQ(other.Proxy->Name(), "PROXY");
  EXPECT_EQ(other.Rule->RuleType(), constant::RuleType::MATCH);
  // Without a catch-all the walk can reach the end of the list. The result is then DIRECT with a
  // null Rule, which callers must be ready for.
  t->UpdateRules({DomainSuffix("a.test", "PROXY")}, {}, {});
  Route none = Resolve(Meta("b.test"));
  EXPECT_EQ(none.Proxy->Name(), "DIRECT");
  EXPECT_EQ(none.Rule, nullptr);
}

TEST_F(TunnelTest, SpecialProxyAndSubRules) {
  LogRecorder rec;
  log::SetLevel(log::LogLevel::SILENT);
  // The second argument holds rule lists by name. SpecialRules picks one of them in place of the
  // default list.
  t->UpdateRules({Match("DIRECT")}, {{"inbound-a", {Match("PROXY")}}}, {});
  auto m = Meta("example.com");
  m->SpecialProxy = "REJECT";
  EXPECT_EQ(Resolve(m).Proxy->Name(), "REJECT");
  m->SpecialProxy = "nope";
  // An unknown outbound name is an error and does not fall back to the rules, unlike the unknown
  // rule list further down.
  EXPECT_EQ(Resolve(m).Err.Text(), "proxy nope not found");
  // The same record is used again, so the name that failed has to go before the rule lists can be
  // tried.
  m->SpecialProxy.clear();
  m->SpecialRules = "inbound-a";
  EXPECT_EQ(Resolve(m).Proxy->Name(), "PROXY");
  EXPECT_TRUE(rec.WaitFor("[Rule] use inbound-a rules"));
  m->SpecialRules = "inbound-b";
  // No list is called inbound-b, so the default list decides, and its catch-all gives DIRECT.
  EXPECT_EQ(Resolve(m).Proxy->Name(), "DIRECT");
  EXPECT_TRUE(rec.WaitFor("[Rule] use default rules"));
}

TEST_F(TunnelTest, CheckPassRuleFollowsGroups) {
  auto toPassRule = std::make_shared<FakeProxy>("to-pass-rule", AdapterType::Selector);
  toPassRule->next = passRule;
  // This makes a copy. The table in force may be in use by other readers, so it is replaced
  // through UpdateProxies and not edited in place.
  auto p = t->Proxies()->Proxies;
  p["to-pass-rule"] = toPassRule;
  t->UpdateProxies(p, {});
  std::map<std::string, bool> seen;
  // The helper passed to a rule exists only during a match, so this probe rule asks it the
  // questions and stores the answers for the test to check afterwards.
  auto probe = std::make_shared<FakeRule>(constant::RuleType::SubRules, "", "DIRECT",
                                          [&](Metadata&, const constant::RuleMatchHelper& h) {
                                            for (const char* n : {"to-pass-rule", "PASS-RULE", "PROXY", "missing"})
                                              seen[n] = h.CheckPassRule(n);
                                            // A match ends the walk, and the DIRECT target is in
                                            // the table.
                                            return true;
                                          });
  t->UpdateRules({probe}, {}, {});
  Resolve(Meta("example.com"));
  // The group's own type is Selector; the answer is true because its selection is PASS-RULE. A
  // name that is not in the table gives false and no failure.
  EXPECT_TRUE(seen["to-pass-rule"]);
  EXPECT_TRUE(seen["PASS-RULE"]);
  EXPECT_FALSE(seen["PROXY"]);
  EXPECT_FALSE(seen["missing"]);
}

// Both parameters are taken by value, so the counter and the host stay valid in the coroutine
// frame. Failure is reported inside the result and not thrown.
Task<ResolveResult> ResolveSvc(std::shared_ptr<std::atomic<int>> calls, std::string host) {
  ++*calls;
  if (host == "svc.test") co_return ResolveResult{Ip("10.0.0.5"), {}};
  co_return ResolveResult{{}, Error::New("no such host")};
}

TEST_F(TunnelTest, RulesResolveTheNameOnlyWhenTheyNeedIt) {
  LogRecorder rec;
  auto calls = std::make_shared<std::atomic<int>>(0);
  Hooks h;
  h.ResolveIP = [calls](ContextPtr, std::string host) { return ResolveSvc(calls, std::move(host)); };
  h.SearchHosts = [](std::string_view host, bool wantAlias) {
    HostSearch s;
    if (host == "hosts.test" && !wantAlias) s = {HostValue{false, "", {Ip("10.0.0.5")}}, true};
    return s;
  };
  t->SetHooks(h);
  auto ipRule = IpIs("10.0.0.5", "PROXY");
  // The suffix rule stands before the address rule. early.test is therefore settled before any
  // address is needed, while other names reach ipRule and cause a lookup.
  t->UpdateRules({DomainSuffix("early.test", "REJECT"), ipRule}, {}, {});

  EXPECT_EQ(Resolve(Meta("early.test")).Proxy->Name(), "REJECT");
  EXPECT_EQ(calls->load(), 0) << "no rule needed the address";

  auto m = Meta("svc.test");
  Route r = Resolve(m);
  EXPECT_EQ(r.Proxy->Name(), "PROXY");
  EXPECT_EQ(calls->load(), 1);
  // The address found is written back to the connection's record, so later steps can use it.
  EXPECT_EQ(constant::AddrText(m->DstIP), "10.0.0.5");
  EXPECT_TRUE(rec.WaitFor("[DNS] svc.test --> 10.0.0.5"));

  r = Resolve(Meta("gone.test"));
  EXPECT_EQ(r.Proxy->Name(), "DIRECT") << "a failed lookup leaves the address rule unmatched";
  // The count goes from 1 to 2 although the lookup failed, so a failure is not tried again within
  // the walk.
  EXPECT_EQ(calls->load(), 2) << "one lookup per connection";
  EXPECT_TRUE(rec.WaitFor("[DNS] resolve gone.test error: no such host"));

  EXPECT_EQ(Resolve(Meta("hosts.test")).Proxy->Name(), "PROXY");
  EXPECT_EQ(calls->load(), 2) << "the hosts table answered";
}

TEST_F(TunnelTest, ProcessLookupByMode) {
  auto lookups = std::make_shared<std::atomic<int>>(0);
  Hooks h;
  h.FindProcessName = [lookups](constant::NetWork n, const IPAddr& ip, std::uint16_t port) {
    ++*lookups;
    EXPECT_EQ(n, constant::NetWork::TCP);
    EXPECT_EQ(ip, Ip("127.0.0.1"));
    EXPECT_EQ(port, 40000);
    // Only the full path is returned. The short name "curl" that the rule and the cases expect is
    // its last part.
    return ProcessResult{1000, "/usr/bin/curl", {}};
  };
  t->SetHooks(h);
  auto procRule = ProcessIs("curl", "PROXY");
  t->UpdateRules({DomainSuffix("first.test", "REJECT"), procRule}, {}, {});
  // Strict looks the process up only when the walk reaches a rule that needs it: first.test is
  // decided earlier, b.test is not. Always does so even in Global mode, where no rules are walked.
  // Off never does, and an INNER connection gets no lookup even under Always.
  struct Case {
    constant::FindProcessMode mode;
    constant::TunnelMode tmode;
    std::string host;
    constant::Type inbound;
    int wantLookups;
    std::string wantProcess;
  } cases[] = {
      {constant::FindProcessMode::FindProcessStrict, constant::TunnelMode::Rule, "first.test", constant::Type::HTTP, 0, ""},
      {constant::FindProcessMode::FindProcessStrict, constant::TunnelMode::Rule, "b.test", constant::Type::HTTP, 1, "curl"},
      {constant::FindProcessMode::FindProcessAlways, constant::TunnelMode::Global, "b.test", constant::Type::HTTP, 1, "curl"},
      {constant::FindProcessMode::FindProcessOff, constant::TunnelMode::Rule, "b.test", constant::Type::HTTP, 0, ""},
      {constant::FindProcessMode::FindProcessAlways, constant::TunnelMode::Rule, "b.test", constant::Type::INNER, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.String() + " " + c.tmode.String() + " " + c.host + " " + c.inbound.String());
    *lookups = 0;
    t->SetFindProcessMode(c.mode);
    t->SetMode(c.tmode);
    auto m = Meta(c.host);
    m->Type = c.inbound;
    Route r = Resolve(m);
    // Where the lookup is off, the process rule simply does not match and the route falls back
    // without an error.
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(lookups->load(), c.wantLookups);
    EXPECT_EQ(m->Process, c.wantProcess);
    if (!c.wantProcess.empty()) {
      EXPECT_EQ(m->ProcessPath, "/usr/bin/curl");
      EXPECT_EQ(m->Uid, 1000u);
    }
  }
}

TEST_F(TunnelTest, TablesAndSwitches) {
  // The values a new tunnel starts with, as the fixture sets neither of them.
  EXPECT_EQ(t->Mode(), constant::TunnelMode::Rule);
  EXPECT_EQ(t->FindProcessMode(), constant::FindProcessMode::FindProcessStrict);
  t->OnSuspend();
  EXPECT_EQ(t->Status(), TunnelStatus::Suspend);
  EXPECT_EQ(t->Status().String(), "suspend");
  EXPECT_EQ(TunnelStatus(TunnelStatus::Running).String(), "running");
  // Suspend holds back even the kernel's own connections. The inner stage admits INNER alone, and
  // running admits the other types too.
  EXPECT_FALSE(t->isHandle(constant::Type::INNER));
  t->OnInnerLoading();
  EXPECT_TRUE(t->isHandle(constant::Type::INNER));
  EXPECT_FALSE(t->isHandle(constant::Type::SOCKS5));
  t->OnRunning();
  EXPECT_TRUE(t->isHandle(constant::Type::SOCKS5));

  t->SetSniffing(true);
  EXPECT_FALSE(t->IsSniffing()) << "no sniffer configured";
  t->UpdateSniffer(std::make_shared<FakeSniffer>(false));
  EXPECT_FALSE(t->IsSniffing());
  t->SetSniffing(true);
  EXPECT_FALSE(t->IsSniffing()) << "a disabled sniffer cannot be switched on";
  // Installing an enabled sniffer is enough for IsSniffing to report true; no further SetSniffing
  // call is made.
  t->UpdateSniffer(std::make_shared<FakeSniffer>(true));
  EXPECT_TRUE(t->IsSniffing());
  t->SetSniffing(false);
  EXPECT_FALSE(t->IsSniffing());
  // Removing the sniffer also ends sniffing, so there is no state that claims to sniff without
  // one.
  t->UpdateSniffer(nullptr);
  EXPECT_FALSE(t->IsSniffing());
}

// Only the name and the list of proxies matter here. The remaining methods report success or do
// nothing, and the version stays 0, so the content must not change after construction.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  explicit FakeProvider(std::vector<constant::ProxyPtr> p) : p_(std::move(p)) {}
  Error Initial() override { return {}; }
  std::string Name() const override { return "sub"; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  std::int64_t Count() const override { return static_cast<std::int64_t>(p_.size()); }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return ""; }
  std::vector<constant::ProxyPtr> Proxies() const override { return p_; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<std::uint16_t>, std::string, std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 0; }

 private:
  std::vector<constant::ProxyPtr> p_;
};

TEST_F(TunnelTest, AllProxiesAddsProviderProxies) {
  auto fromSub = std::make_shared<FakeProxy>("node-1", AdapterType::Vmess);
  auto replaced = std::make_shared<FakeProxy>("PROXY", AdapterType::Trojan);
  // The existing table is passed in again and only the provider is added, under the key "sub".
  t->UpdateProxies(t->Proxies()->Proxies, {{"sub", std::make_shared<FakeProvider>(
                                                       std::vector<constant::ProxyPtr>{fromSub, replaced})}});
  // The merged map is a copy in which provider proxies are laid over the table. Pointers are
  // compared because both outbounds are named PROXY and a check by name could not tell them apart.
  ProxyMap all = t->AllProxies();
  EXPECT_EQ(all.at("node-1"), fromSub);
  EXPECT_EQ(all.at("PROXY"), replaced) << "a provider's proxy replaces a table entry of its name";
  EXPECT_EQ(all.at("DIRECT"), direct);
  EXPECT_EQ(t->Proxies()->Proxies.at("PROXY"), proxy) << "the table itself is not changed";
  EXPECT_EQ(t->Providers().size(), 1u);
}

// The outbounds with dialer-proxy dial through the routing engine itself:
// its table in force names the first hop at every dial.
TEST_F(TunnelTest, DialerProxyFindsItsFirstHopInTheTableInForce) {
  // An unknown name gives null and no fallback, so callers have to check the result.
  EXPECT_EQ(t->LookupProxy("PROXY"), proxy);
  EXPECT_EQ(t->LookupProxy("missing"), nullptr);
  // The dialer keeps the name and the tunnel, not the outbound it finds. The same d is therefore
  // used for all three dials below while the table changes underneath it.
  constant::DialerPtr d = proxydialer::NewByName("PROXY", t);
  constant::AddrPort dst{Ip("127.0.0.1"), 53};
  auto r = RunTask(d->ListenPacket(Context::Background(), "udp", "", dst));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(proxy->listens.load(), 1);
  r.value()->Close();

  auto replaced = std::make_shared<LoopbackProxy>("PROXY", AdapterType::Socks5);
  // UpdateProxies replaces the table as a whole: after this call PROXY is its only entry.
  t->UpdateProxies(ProxyMap{{"PROXY", replaced}}, {});
  r = RunTask(d->ListenPacket(Context::Background(), "udp", "", dst));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(replaced->listens.load(), 1) << "the replacement carries the next dial";
  EXPECT_EQ(proxy->listens.load(), 1);
  r.value()->Close();

  t->UpdateProxies(ProxyMap{{"DIRECT", direct}}, {});
  r = RunTask(d->ListenPacket(Context::Background(), "udp", "", dst));
  // Once the name has left the table, a dial fails with an error; it neither uses the last known
  // outbound nor goes direct.
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err().Text(), "proxyName[PROXY] not found");
}

// --- retry ------------------------------------------------------------------------------

struct Attempts {
  // Counts the attempts and holds the error that each one returns.
  int n = 0;
  Error err;
};
// Takes a plain pointer, so the Attempts object has to outlive the coroutine. RunTask waits for
// the result, which makes a local object sufficient.
Task<constant::DialResult> FailingAttempt(Attempts* a, ContextPtr) {
  ++a->n;
  co_return constant::DialResult{nullptr, a->err};
}

// Three ways for the retries to end. An error that wraps one from the stop list ends them after 1
// attempt, an ordinary error runs to the cap of 10, and a 30 ms limit cuts them short after at
// least one attempt; the upper bound of 6 leaves room for timing.
TEST(RetryTest, StopsOnErrorsNoRetryCures) {
  const Error ipVersion = Error::New("ip version error");
  struct Case {
    Error err;
    Duration limit;
    int minN, maxN;
  } cases[] = {
      {Errorf("dial: %w", ipVersion), 5s, 1, 1},
      {Error::New("connection refused"), 5s, 10, 10},
      {Error::New("connection refused"), 30ms, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    Attempts a;
    a.err = c.err;
    int seen = 0;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.limit);
    std::function<Task<constant::DialResult>(ContextPtr)> attempt = [&a](ContextPtr x) { return FailingAttempt(&a, x); };
    std::function<void(const Error&)> onError = [&seen](const Error&) { ++seen; };
    constant::DialResult r = RunTask(retry<constant::DialResult>(ctx, attempt, onError, {ipVersion}));
    cancel();
    // The caller gets the error of the dial itself, even in the case where the time limit is what
    // ended the retries.
    EXPECT_EQ(r.err(), c.err);
    EXPECT_GE(a.n, c.minN);
    EXPECT_LE(a.n, c.maxN);
    EXPECT_EQ(seen, a.n) << "every failed attempt is reported";
  }
}

// --- the TCP path ---------------------------------------------------------------------------

struct Inbound {
  // The end the test plays. The other end belongs to the tunnel.
  net::ConnPtr client;
  // Becomes ready when HandleTCPConn has returned, so it marks the end of the whole connection and
  // not just of the dial.
  std::future<void> done;
};

// An accepted loopback connection handed to the tunnel, as a listener does.
Inbound Handle(const std::shared_ptr<Tunnel>& t, MetadataPtr m, ostrel::testing::Pair* keep = nullptr) {
  auto pair = RunTask(ostrel::testing::MakePair());
  // The real source of the socket goes into the record, as a listener would know it, so that log
  // lines can be checked against the client's actual port.
  m->SrcIP = pair.client->LocalAddr().IpAddr();
  m->SrcPort = pair.client->LocalAddr().Port();
  // Lets a test look at the server end as well, for example to compare executors.
  if (keep) *keep = pair;
  // The handler starts on a new strand, not on the socket's own executor. The executor test
  // depends on this, since a dial made from the starting strand would then be noticed.
  auto fut = asio::co_spawn(rt::NewStrand(), t->HandleTCPConn(pair.server, m), asio::use_future);
  return Inbound{pair.client, std::move(fut)};
}

// An empty send only reads and a want of 0 only writes, so the two halves of an exchange can be
// run at different times. The arguments are held by value because the write borrows the string
// while the coroutine is suspended.
Task<std::string> Exchange(net::ConnPtr c, std::string send, std::size_t want) {
  if (!send.empty()) co_await c->Write(Bytes(send));
  auto r = co_await ostrel::testing::ReadN(c, want);
  co_return r.data;
}

Task<ostrel::testing::ReadOut> ReadToEnd(net::ConnPtr c) { co_return co_await ostrel::testing::ReadAll(c); }

// The destination is given by address alone. Host is empty, so a rule on names cannot match unless
// a name is added or sniffed.
MetadataPtr Loopback(std::uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::HTTP;
  m->DstIP = Ip("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Waits at most 10 s and leaves the result in the future, so an exception thrown by the handler is
// not raised here.
bool Finishes(std::future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }

TEST_F(TunnelTest, RelaysThroughTheChosenOutboundOnTheInboundsExecutor) {
  LogRecorder rec;
  EchoServer echo;
  t->UpdateRules({Match("PROXY")}, {}, {});
  ostrel::testing::Pair pair;
  // The pair is kept because the checks below need the server's executor and the client's port.
  Inbound in = Handle(t, Loopback(echo.Port()), &pair);
  EXPECT_EQ(RunTask(in.client->GetExecutor(), Exchange(in.client, "hello tunnel", 12)), "hello tunnel");
  EXPECT_EQ(proxy->dials.load(), 1);
  EXPECT_TRUE(proxy->dialExecutor == pair.server->GetExecutor()) << "dialed from the inbound's executor";
  // Taken while the client is still open, since a finished connection leaves the snapshot.
  auto snap = manager.Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0]->Chain.Names, std::vector<std::string>{"PROXY"});
  EXPECT_EQ(snap.Connections[0]->Rule, "Match");
  in.client->Close();
  // The totals and the empty snapshot are checked after the handler has ended, so no byte or entry
  // is still in flight.
  ASSERT_TRUE(Finishes(in.done));
  EXPECT_EQ(manager.Snapshot().Connections.size(), 0u);
  // "hello tunnel" is 12 bytes and the echo server returns all of them, hence 12 in each
  // direction.
  EXPECT_EQ(manager.TotalTraffic(true).Up, 12);
  EXPECT_EQ(manager.TotalTraffic(true).Down, 12);
  EXPECT_TRUE(rec.WaitFor("[TCP] 127.0.0.1:" + std::to_string(pair.client->LocalAddr().Port()) +
                          " --> 127.0.0.1:" + std::to_string(echo.Port()) + " match Match using PROXY"));
}

TEST_F(TunnelTest, LogLinesNameModeRuleAndChain) {
  LogRecorder rec;
  EchoServer echo;
  // The expected text starts at the arrow because the source port in front of it differs for each
  // connection.
  const std::string dst = " --> 127.0.0.1:" + std::to_string(echo.Port());
  struct Case {
    constant::TunnelMode mode;
    RuleList rules;
    std::string want;
  } cases[] = {
      {constant::TunnelMode::Global, {Match("REJECT")}, dst + " using GLOBAL"},
      {constant::TunnelMode::Direct, {Match("REJECT")}, dst + " using DIRECT"},
      {constant::TunnelMode::Rule, {}, dst + " doesn't match any rule using DIRECT"},
      {constant::TunnelMode::Rule, {DstPort(echo.Port(), "PROXY")}, dst + " match DstPort(" + std::to_string(echo.Port()) + ") using PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    t->SetMode(c.mode);
    // The rules change before each connection. In the Global and Direct cases they point at
    // REJECT, so the echo below could not succeed if they were used.
    t->UpdateRules(c.rules, {}, {});
    Inbound in = Handle(t, Loopback(echo.Port()));
    EXPECT_EQ(RunTask(in.client->GetExecutor(), Exchange(in.client, "x", 1)), "x");
    in.client->Close();
    ASSERT_TRUE(Finishes(in.done));
    EXPECT_TRUE(rec.WaitFor(c.want));
    EXPECT_TRUE(rec.WaitFor("[TCP] 127.0.0.1:"));
  }
}

// A connection that comes while an apply holds the tunnel back waits for the
// apply instead of being dropped; one whose wait runs out is closed unserved.
TEST_F(TunnelTest, StatusGateHoldsNewConnectionsUntilRunning) {
  LogRecorder rec;
  EchoServer echo;
  t->UpdateRules({Match("PROXY")}, {}, {});
  t->OnSuspend();
  // The handler starts at once but stays at the gate. Nothing is sent by the client yet, so the
  // socket is simply idle.
  Inbound held = Handle(t, Loopback(echo.Port()));
  // A timeout is the wanted result: the future is not ready, so the connection has been neither
  // served nor closed.
  EXPECT_EQ(held.done.wait_for(300ms), std::future_status::timeout) << "a suspended tunnel drops nothing";
  EXPECT_EQ(proxy->dials.load(), 0) << "nor dials before the apply ends";
  t->OnInnerLoading();
  EXPECT_EQ(held.done.wait_for(100ms), std::future_status::timeout) << "inner serves only the kernel's own";
  EXPECT_EQ(proxy->dials.load(), 0);
  // Opens the gate for the connection that is already waiting, without the client having to
  // connect again.
  t->OnRunning();
  EXPECT_EQ(RunTask(held.client->GetExecutor(), Exchange(held.client, "late", 4)), "late");
  held.client->Close();
  ASSERT_TRUE(Finishes(held.done));
  EXPECT_EQ(proxy->dials.load(), 1);
}

TEST_F(TunnelTest, StatusGateClosesWithoutDialingOnceTheWaitRunsOut) {
  LogRecorder rec;
  EchoServer echo;
  Options short_{&manager};
  // Short enough for the wait to run out within the test. The value goes in through the
  // constructor, which is why a second tunnel is made instead of using the fixture's.
  short_.ApplyWait = 200ms;
  auto gated = std::make_shared<Tunnel>(short_);
  // The outbounds are shared with the fixture's tunnel, so proxy->dials counts the dials of this
  // one too.
  gated->UpdateProxies(t->Proxies()->Proxies, {});
  gated->UpdateRules({Match("PROXY")}, {}, {});
  gated->OnSuspend();
  Inbound in = Handle(gated, Loopback(echo.Port()));
  // The tunnel stays suspended, so only the end of the wait can finish the handler. The client
  // then reads the end of the stream with no data before it.
  ASSERT_TRUE(Finishes(in.done));
  auto out = RunTask(in.client->GetExecutor(), ReadToEnd(in.client));
  EXPECT_TRUE(out.data.empty());
  gated->OnInnerLoading();
  // An HTTP connection is not admitted in the inner stage either, and runs out of time in the same
  // way.
  Inbound other = Handle(gated, Loopback(echo.Port()));
  ASSERT_TRUE(Finishes(other.done));
  auto innerMeta = Loopback(echo.Port());
  // The same destination with another inbound type: the type alone decides who passes the gate
  // here.
  innerMeta->Type = constant::Type::INNER;
  Inbound inner = Handle(gated, innerMeta);
  EXPECT_EQ(RunTask(inner.client->GetExecutor(), Exchange(inner.client, "in", 2)), "in");
  inner.client->Close();
  ASSERT_TRUE(Finishes(inner.done));
  EXPECT_EQ(proxy->dials.load(), 1) << "only the inner connection was dialed";
  // An INNER connection is logged with "ostrel" as its source in place of an address.
  ASSERT_TRUE(rec.WaitFor("[TCP] ostrel --> 127.0.0.1:"));
  // Flushed before counting, so that a line still under way would be included in the count.
  ASSERT_TRUE(rec.Flush());
  EXPECT_EQ(rec.Count("[TCP]"), 1) << "the gate logs nothing";
}

TEST_F(TunnelTest, InvalidMetadataAndMissingFakeRecords) {
  LogRecorder rec;
  // Only a port is set, with neither host nor address, so there is nowhere to connect and the
  // handler ends before it routes.
  auto m = std::make_shared<Metadata>();
  m->DstPort = 80;
  Inbound in = Handle(t, m);
  ASSERT_TRUE(Finishes(in.done));
  EXPECT_TRUE(rec.WaitFor("[Metadata] not valid: &{NetWork:tcp Type:HTTP"));

  Hooks h = MappingHooks();
  t->SetHooks(h);
  auto fake = Loopback(80);
  // In the fake range but without a record. No sniffer is installed to supply a name, so the
  // connection is given up.
  fake->DstIP = Ip("198.18.0.99");
  Inbound lost = Handle(t, fake);
  ASSERT_TRUE(Finishes(lost.done));
  EXPECT_TRUE(rec.WaitFor("[Metadata PreHandle] error: fake DNS record 198.18.0.99 missing"));
  EXPECT_TRUE(rec.WaitFor("failed to sniff a domain for connection"));
  EXPECT_EQ(direct->dials.load() + proxy->dials.load(), 0);
}

TEST_F(TunnelTest, SniffedNameRescuesAMissingFakeRecord) {
  EchoServer echo;
  Hooks h = MappingHooks();
  h.SearchHosts = [](std::string_view host, bool wantAlias) {
    HostSearch s;
    if (host == "sniffed.test" && !wantAlias) s = {HostValue{false, "", {Ip("127.0.0.1")}}, true};
    return s;
  };
  t->SetHooks(h);
  auto sniffer = std::make_shared<FakeSniffer>(true, "sniffed.test");
  t->UpdateSniffer(sniffer);
  t->UpdateRules({DomainSuffix("sniffed.test", "PROXY")}, {}, {});
  auto fake = Loopback(echo.Port());
  fake->DstIP = Ip("198.18.0.99");
  Inbound in = Handle(t, fake);
  EXPECT_EQ(RunTask(in.client->GetExecutor(), Exchange(in.client, "hi", 2)), "hi");
  EXPECT_EQ(sniffer->calls.load(), 1);
  in.client->Close();
  ASSERT_TRUE(Finishes(in.done));
  // What the outbound receives differs from the connection's own record: the dial carries the
  // address alone, while the record goes on holding the name.
  EXPECT_EQ(proxy->dialed.Host, "") << "the hosts address is dialed";
  EXPECT_EQ(constant::AddrText(proxy->dialed.DstIP), "127.0.0.1");
  EXPECT_EQ(fake->Host, "sniffed.test") << "the record keeps the name";
  EXPECT_EQ(fake->DNSMode, constant::DNSMode::Hosts);
}

TEST_F(TunnelTest, EarlyDataRidesInTheHandshake) {
  EchoServer echo;
  proxy->handshake = true;
  t->UpdateRules({Match("PROXY")}, {}, {});
  // Starts at -1, so that a hook which never ran cannot be mistaken for an upload of 0.
  std::atomic<std::int64_t> initialUpload{-1};
  // The hook reads the upload total at the moment a connection is tracked, which shows whether the
  // early bytes were already counted. It refers to a local variable and is set outside the
  // fixture, so it has to be cleared before the test ends.
  statistic::SetRequestHook([&](const statistic::TrackerPtr& tr) { initialUpload = tr->Info()->UploadTotal.load(); });

  // A client that speaks first: its bytes go out with the handshake.
  auto pair = RunTask(ostrel::testing::MakePair());
  std::string first(300, 'e');
  // Written before the tunnel has the socket, so the 300 bytes are already waiting when the
  // handler first looks for them.
  RunTask(pair.client->GetExecutor(), Exchange(pair.client, first, 0));
  auto m = Loopback(echo.Port());
  auto fut = asio::co_spawn(rt::NewStrand(), t->HandleTCPConn(pair.server, m), asio::use_future);
  // Sends nothing more: the 300 bytes that come back are the echo of what went out with the
  // handshake.
  EXPECT_EQ(RunTask(pair.client->GetExecutor(), Exchange(pair.client, "", 300)), first);
  ASSERT_NE(proxy->lastHandshake.load(), nullptr);
  EXPECT_EQ(proxy->lastHandshake.load()->firstWrite, first);
  EXPECT_EQ(initialUpload.load(), 300);
  pair.client->Close();
  ASSERT_TRUE(Finishes(fut));

  // A client that waits for the server: an empty first write.
  proxy->lastHandshake.store(nullptr);
  Inbound quiet = Handle(t, Loopback(echo.Port()));
  // The client stays silent, so there is no reply to wait for. The test polls until the first
  // write has been seen, and only then reads its content.
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !(proxy->lastHandshake.load() && proxy->lastHandshake.load()->firstWriteSeen.load()))
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(proxy->lastHandshake.load(), nullptr);
  ASSERT_TRUE(proxy->lastHandshake.load()->firstWriteSeen.load());
  EXPECT_EQ(proxy->lastHandshake.load()->firstWrite, "");
  // Bytes sent after the empty handshake still go through the normal relay.
  EXPECT_EQ(RunTask(quiet.client->GetExecutor(), Exchange(quiet.client, "late", 4)), "late");
  EXPECT_EQ(initialUpload.load(), 0);
  quiet.client->Close();
  ASSERT_TRUE(Finishes(quiet.done));
  statistic::SetRequestHook(nullptr);
}

// The client's first bytes ride in the handshake whenever they came within
// the short wait, however long the dial took.
TEST_F(TunnelTest, EarlyDataRidesWhateverTheDialTakes) {
  EchoServer echo;
  proxy->handshake = true;
  t->UpdateRules({Match("PROXY")}, {}, {});
  // The first case sends before the handover and needs the bytes kept through a 400 ms dial. The
  // second sends while a 150 ms dial is running, so the wait for early data has to overlap the
  // dial and not end before it.
  struct Case {
    const char* name;
    std::chrono::milliseconds dial;
    bool sendOnceDialing;  // else before the connection is handed over
  };
  const Case cases[] = {
      {"sent before a dial longer than the wait", 400ms, false},
      {"sent while the dial goes on", 150ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy->dialDelay = c.dial;
    // Cleared so that the checks below see this case's handshake and not the one before.
    proxy->lastHandshake.store(nullptr);
    auto pair = RunTask(ostrel::testing::MakePair());
    const std::string first(100, 'f');
    if (!c.sendOnceDialing) RunTask(pair.client->GetExecutor(), Exchange(pair.client, first, 0));
    // The counter runs on across the cases, so the start of this dial shows as a rise above the
    // value taken here.
    const int dialsBefore = proxy->dials.load();
    auto fut = asio::co_spawn(rt::NewStrand(), t->HandleTCPConn(pair.server, Loopback(echo.Port())), asio::use_future);
    if (c.sendOnceDialing) {
      // Sending waits until the dial has begun, which places the bytes inside the dial and not
      // ahead of it.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy->dials.load() > dialsBefore; }));
      RunTask(pair.client->GetExecutor(), Exchange(pair.client, first, 0));
    }
    EXPECT_EQ(RunTask(pair.client->GetExecutor(), Exchange(pair.client, "", first.size())), first);
    ASSERT_NE(proxy->lastHandshake.load(), nullptr);
    EXPECT_EQ(proxy->lastHandshake.load()->firstWrite, first);
    pair.client->Close();
    ASSERT_TRUE(Finishes(fut));
  }
  proxy->dialDelay = {};
}

// The retries are bounded, and only the failure that ends them is logged:
// one line per connection, however many attempts it took.
TEST_F(TunnelTest, AFailedDialIsLoggedOnceAndBounded) {
  LogRecorder rec;
  const Error noIP = Error::New("couldn't find ip");
  Hooks h;
  // An error that wraps one of these ends the retries at once, so NOIP is dialed a single time.
  h.StopRetryErrors = {noIP};
  t->SetHooks(h);
  auto refused = std::make_shared<FailingProxy>("BAD", Error::New("connection refused"));
  auto wrongIp = std::make_shared<FailingProxy>("NOIP", Errorf("dial tcp: %w", noIP));
  auto p = t->Proxies()->Proxies;
  p["BAD"] = refused;
  p["NOIP"] = wrongIp;
  t->UpdateProxies(p, {});

  // The port chooses the outbound: 1 leads to NOIP and, after the next update, 2 leads to BAD.
  t->UpdateRules({DstPort(1, "NOIP")}, {}, {});
  Inbound once = Handle(t, Loopback(1));
  ASSERT_TRUE(Finishes(once.done));
  EXPECT_EQ(wrongIp->dials.load(), 1);

  t->UpdateRules({DstPort(2, "BAD")}, {}, {});
  auto start = Clock::now();
  Inbound many = Handle(t, Loopback(2));
  ASSERT_TRUE(Finishes(many.done));
  EXPECT_LE(Clock::now() - start, 8s);
  // At least two dials show that an ordinary error is retried; the upper limits on count and time
  // show that the retries end.
  EXPECT_GE(refused->dials.load(), 2);
  EXPECT_LE(refused->dials.load(), 10);
  ASSERT_TRUE(rec.WaitFor("[TCP] dial BAD (match DstPort/2)"));
  // A second line could still be on its way when the first is found, so the log is flushed before
  // the lines are counted.
  ASSERT_TRUE(rec.Flush());
  EXPECT_EQ(rec.Count("[TCP] dial BAD (match DstPort/2)"), 1) << refused->dials.load() << " attempts";
  EXPECT_EQ(rec.Count("dial NOIP"), 1);
  auto out = RunTask(many.client->GetExecutor(), ReadToEnd(many.client));
  EXPECT_TRUE(out.data.empty()) << "the inbound is closed";
}

// An inbound that answers its client only once the outbound is connected.
class Reporting final : public net::ConnWrapper<Reporting>, public net::DialReporter {
 public:
  using ConnWrapper::ConnWrapper;
  // Counts the calls and does nothing else, so a repeated report would show as a number above 1.
  void Dialed() override { ++dialed; }
  std::atomic<int> dialed{0};
};

TEST_F(TunnelTest, AnInboundHearsOfASuccessfulDialOnly) {
  EchoServer echo;
  auto refused = std::make_shared<FailingProxy>("BAD", Error::New("connection refused"));
  auto p = t->Proxies()->Proxies;
  p["BAD"] = refused;
  t->UpdateProxies(p, {});
  // Port 1 goes to the failing outbound and the echo server's port falls through to PROXY.
  t->UpdateRules({DstPort(1, "BAD"), Match("PROXY")}, {}, {});
  struct Case {
    const char* name;
    std::uint16_t port;
    int dialed;
  } cases[] = {
      {"connected", static_cast<std::uint16_t>(echo.Port()), 1},
      {"refused", 1, 0},
  };
  for (const auto& cs : cases) {
    auto pair = RunTask(ostrel::testing::MakePair());
    // The tunnel gets the wrapper in place of the bare socket, and with it the DialReporter side
    // that it reports to.
    auto in = std::make_shared<Reporting>(pair.server);
    auto m = Loopback(cs.port);
    auto fut = asio::co_spawn(rt::NewStrand(), t->HandleTCPConn(in, m), asio::use_future);
    // In the refused case there is nobody to talk to, and the handler has to end by itself after
    // its retries.
    if (cs.dialed) {
      EXPECT_EQ(RunTask(pair.client->GetExecutor(), Exchange(pair.client, "hi", 2)), "hi") << cs.name;
      pair.client->Close();
    }
    ASSERT_TRUE(Finishes(fut)) << cs.name;
    // Read after the handler has ended, so a late report would be caught. The refused case must
    // stay at 0 through all its attempts.
    EXPECT_EQ(in->dialed.load(), cs.dialed) << cs.name;
  }
}

TEST_F(TunnelTest, RejectEndsTheConnection) {
  t->UpdateRules({DomainSuffix("blocked.test", "REJECT")}, {}, {});
  auto m = Loopback(80);
  // The address is removed and a name set, so that the suffix rule decides: ads.blocked.test ends
  // in blocked.test.
  m->DstIP.reset();
  m->Host = "ads.blocked.test";
  Inbound in = Handle(t, m);
  // The read ends without the client having closed or sent anything, so it is the tunnel's side
  // that ends the stream.
  auto out = RunTask(in.client->GetExecutor(), ReadToEnd(in.client));
  EXPECT_TRUE(out.data.empty());
  in.client->Close();
  ASSERT_TRUE(Finishes(in.done));
  // REJECT is dialed like another outbound, and only once, so a rejection does not set off the
  // retries.
  EXPECT_EQ(reject->dials.load(), 1);
}

}  // namespace
}  // namespace ostrel::tunnel
