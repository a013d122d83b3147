/*
 * Checks how the tunnel's DNS dialer picks an outbound, by mode, by name or with a resolver, and
 * what it refuses. The fixture registers fake outbounds on a real tunnel; tests dial local echo or
 * DNS servers through it, then read the fakes' counters and the manager's snapshot. The manager
 * has to become idle after each test, so a test closes every connection it opened.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/fake_resolver.hpp"
#include "core/kernel/dns/client/client.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel {
namespace {

namespace tt = ostrel::tunnel::testing;
namespace dt = ostrel::dns::dnstest;
using ostrel::testing::RunTask;
namespace ip = boost::asio::ip;

class DnsDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::SILENT);
    // The tunnel is given a pointer to the fixture's manager, so the manager has to outlive it.
    t = std::make_shared<Tunnel>(Options{&manager, std::chrono::seconds(60), false});
    direct = std::make_shared<tt::LoopbackProxy>("DIRECT");
    proxy = std::make_shared<tt::LoopbackProxy>("PROXY", constant::AdapterType::Socks5);
    global = std::make_shared<tt::FakeProxy>("GLOBAL", constant::AdapterType::Selector);
    // Both selectors lead to the same proxy object, so a dial through GLOBAL or GROUP shows up in
    // the counters of proxy.
    global->next = proxy;
    group = std::make_shared<tt::FakeProxy>("GROUP", constant::AdapterType::Selector);
    group->next = proxy;
    noUdp = std::make_shared<tt::LoopbackProxy>("NO-UDP", constant::AdapterType::Http);
    noUdp->udp = false;
    t->UpdateProxies(ProxyMap{{"DIRECT", direct}, {"PROXY", proxy}, {"GLOBAL", global}, {"GROUP", group},
                              {"NO-UDP", noUdp}},
                     {});
    // The only rule matches everything and names PROXY, which lets Rule mode be told apart from
    // Direct.
    t->UpdateRules({tt::Match("PROXY")}, {}, {});
    t->SetHooks(Hooks{});
    t->OnRunning();
  }
  // Fails the test if a connection is still tracked, for example after a missing Close.
  void TearDown() override { EXPECT_TRUE(tt::WaitIdle(manager)); }

  DNSDialerPtr Dialer(std::string name, resolver::ResolverPtr r = nullptr, constant::ProxyAdapterPtr fixed = nullptr) {
    return NewDNSDialer(std::move(r), std::move(fixed), std::move(name), t);
  }

  // Declared before the tunnel: members are destroyed in reverse order, so the fixture lets go of
  // the tunnel first.
  statistic::Manager manager;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<tt::LoopbackProxy> direct, proxy, noUdp;
  std::shared_ptr<tt::FakeProxy> global, group;
};

// No outbound is registered as RULES; with this name the dialer follows the tunnel's mode.
TEST_F(DnsDialerTest, RulesFollowTheMode) {
  tt::EchoServer echo;
  const std::string addr = "127.0.0.1:" + std::to_string(echo.Port());
  struct Case {
    constant::TunnelMode mode;
    tt::LoopbackProxy* via;
  };
  for (auto c : {Case{constant::TunnelMode::Global, proxy.get()}, Case{constant::TunnelMode::Direct, direct.get()},
                 Case{constant::TunnelMode::Rule, proxy.get()}}) {
    t->SetMode(c.mode);
    // Global and Rule both end at proxy, whose count grows across the loop, so each round compares
    // with its own start: 0 to 1, later 1 to 2.
    const int before = c.via->dials;
    auto r = RunTask(Dialer("RULES")->DialContext(Context::Background(), "tcp", addr));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(c.via->dials, before + 1) << c.mode.String();
    EXPECT_EQ(c.via->dialed.Type, constant::Type::INNER);
    r.value()->Close();
  }
}

TEST_F(DnsDialerTest, NamedGroupIsTrackedButNotCounted) {
  tt::EchoServer echo;
  tt::LogRecorder logs;
  // SetUp silenced the log, and the line awaited below would not be recorded without this.
  log::SetLevel(log::LogLevel::INFO);
  auto r = RunTask(Dialer("GROUP")->DialContext(Context::Background(), "tcp",
                                                 "127.0.0.1:" + std::to_string(echo.Port())));
  ASSERT_FALSE(r.err()) << r.err().Text();
  // Taken while the connection is open, since a closed one would no longer be listed.
  EXPECT_EQ(manager.Snapshot().Connections.size(), 1u);
  EXPECT_TRUE(logs.WaitFor("--> 127.0.0.1:" + std::to_string(echo.Port()) + " using GROUP[PROXY]"));
  // Captures nothing: the connection is a parameter and the buffers are locals, so they live in
  // the coroutine's frame across each suspension.
  auto io = [](net::ConnPtr c) -> Task<std::string> {
    std::string hi = "hello";
    co_await c->Write(std::span(reinterpret_cast<const std::byte*>(hi.data()), hi.size()));
    std::byte b[16];
    IoResult n = co_await c->Read(b);
    co_return std::string(reinterpret_cast<const char*>(b), n.value());
  };
  EXPECT_EQ(RunTask(io(r.value())), "hello");
  auto snap = manager.Snapshot();
  // Five bytes went each way, yet both totals stay at zero: the connection is listed but its
  // traffic is not added.
  EXPECT_EQ(snap.UploadTotal, 0);
  EXPECT_EQ(snap.DownloadTotal, 0);
  r.value()->Close();
  log::SetLevel(log::LogLevel::SILENT);
}

TEST_F(DnsDialerTest, UdpNeedsAnOutboundThatCarriesIt) {
  auto r = RunTask(Dialer("NO-UDP")->DialContext(Context::Background(), "udp", "127.0.0.1:53"));
  EXPECT_EQ(r.err().Text(), "proxy adapter [NO-UDP] UDP is not supported");
  // Zero counts show that the refusal came before the outbound was asked to do anything.
  EXPECT_EQ(noUdp->listens, 0);
  EXPECT_EQ(noUdp->dials, 0);
  auto lp = RunTask(Dialer("NO-UDP")->ListenPacket(Context::Background(), "udp", "127.0.0.1:53"));
  EXPECT_EQ(lp.err().Text(), "proxy adapter [NO-UDP] UDP is not supported");
}

TEST_F(DnsDialerTest, NamesAreResolvedWithTheClientsResolver) {
  tt::EchoServer echo;
  tt::UdpEchoServer udpEcho;
  // Knows one name only, so dns.test resolves to loopback and the lookup of nowhere.test further
  // down fails.
  auto r = std::make_shared<ostrel::testing::FakeResolver>(
      std::map<std::string, std::vector<resolver::IPAddr>>{{"dns.test", {ip::make_address("127.0.0.1")}}});
  auto tcp = RunTask(Dialer("", r)->DialContext(Context::Background(), "tcp", "dns.test:" + std::to_string(echo.Port())));
  ASSERT_FALSE(tcp.err()) << tcp.err().Text();
  tcp.value()->Close();
  auto udp = RunTask(Dialer("", r)->DialContext(Context::Background(), "udp",
                                                 "dns.test:" + std::to_string(udpEcho.Port())));
  ASSERT_FALSE(udp.err()) << udp.err().Text();
  udp.value()->Close();
  // Read before the failing lookup below, which could add a call without dns.test and break the
  // loop's check.
  auto calls = r->Calls();
  ASSERT_GE(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_NE(c.find("dns.test"), std::string::npos);

  auto missing = RunTask(Dialer("", r)->DialContext(Context::Background(), "udp", "nowhere.test:53"));
  EXPECT_TRUE(missing.err());
  // An address without a port is an error, whereas a port that is present but not numeric is
  // accepted, as the next test shows.
  auto bad = RunTask(Dialer("")->DialContext(Context::Background(), "tcp", "no-port"));
  EXPECT_TRUE(bad.err());
}

TEST_F(DnsDialerTest, PortThatIsNoNumberBecomesZero) {
  auto lp = RunTask(Dialer("PROXY")->ListenPacket(Context::Background(), "udp", "127.0.0.1:x"));
  ASSERT_FALSE(lp.err()) << lp.err().Text();
  // The x after the colon arrives at the outbound as port 0 and the call still succeeds.
  EXPECT_EQ(proxy->dialed.DstPort, 0);
  EXPECT_EQ(proxy->dialed.Type, constant::Type::INNER);
  lp.value()->Close();
}

// The plain client reaches its server through a named outbound, over UDP
// and TCP, with the dialer of this tunnel.
TEST_F(DnsDialerTest, PlainClientThroughAnOutbound) {
  // Answers over both transports on one port, so the loop changes nothing but the schema.
  dt::FakeDnsServer up([](const dnsmsg::Msg& q, bool) { return dt::ReplyA(q, {"192.0.2.44"}); });
  for (const char* schema : {"udp", "tcp"}) {
    auto c = std::make_shared<dns::PlainClient>("127.0.0.1", std::to_string(up.Port()), Dialer("PROXY"), schema);
    dnsmsg::Msg q;
    q.SetQuestion("via.test.", dnsmsg::TypeA);
    auto res = RunTask(c->ExchangeContext(Context::Background(), q));
    ASSERT_FALSE(res.err()) << schema << ": " << res.err().Text();
    ASSERT_EQ(res.value().answer.size(), 1u);
    EXPECT_EQ(res.value().answer[0].As<dnsmsg::A>()->addr.to_string(), "192.0.2.44");
  }
  // The UDP round is counted as a listen and the TCP round as a dial, which gives one of each.
  EXPECT_EQ(proxy->listens, 1);
  EXPECT_EQ(proxy->dials, 1);
  EXPECT_EQ(up.UdpQueries(), 1);
  EXPECT_EQ(up.TcpQueries(), 1);
}

}  // namespace
}  // namespace ostrel::tunnel
