#include <gtest/gtest.h>

#include <future>

#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/dns/msg/msg.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "core/kernel/listener/tun/config.hpp"
#include "core/kernel/listener/inbound/tun.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tun/system.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/tun.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::listener {
namespace {

using testsupport::Netns;
using testutil::Prefixes;

// --- settings helpers ------------------------------------------------------

TEST(TunConfig, ParsesRanges) {
  struct Case {
    std::vector<std::string> texts;
    bool port;
    std::vector<ostrel::tun::Range> want;
    std::string err;
  } cases[] = {
      {{"1000:2000"}, false, {{1000, 2000}}, ""},
      {{":5"}, false, {}, "missing range start: :5"},
      {{"5:"}, false, {}, "missing range end: 5:"},
      {{"5"}, false, {}, "missing ':' in range: 5"},
      {{"0x10:0x20"}, false, {{16, 32}}, ""},
      {{"0o10:010"}, false, {{8, 8}}, ""},
      {{"0b11:1_000"}, false, {{3, 1000}}, ""},
      {{"70000:70001"}, true, {{4464, 4465}}, ""},
      {{"x:1"}, false, {}, "parse range start: "},
      {{"1:99999999999"}, false, {}, "parse range end: "},
  };
  for (const auto& c : cases) {
    auto [r, err] = tun::parseRange({}, c.texts, c.port);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.texts[0] << ": " << err.Text();
      EXPECT_EQ(r, c.want) << c.texts[0];
    } else {
      EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << c.texts[0];
    }
  }
}

TEST(TunConfig, ParsesHardwareAddresses) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:00:5e:00:53:01", true},
      {"02:00:5E:10:00:00:00:01", true},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", true},
      {"00-00-5e-00-53-01", true},
      {"0000.5e00.5301", true},
      {"0200.5e10.0000.0001", true},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001", true},
      {"00:00:5e:00:53", false},         // five bytes
      {"00:00:5e:00:53:01:02", false},   // seven
      {"00:00:5e-00:53:01", false},      // mixed separators
      {"00:00:5g:00:53:01", false},      // not hex
      {"000:05e:00:53:01", false},       // a group too wide
      {"0000.5e00.53011", false},        // a dotted group too wide
      {"0000:5e00:5301", false},         // four-digit groups need dots
      {"", false},
  };
  for (const auto& c : cases) {
    Error e = tun::ParseHardwareAddr(c.text);
    EXPECT_EQ(!e, c.ok) << c.text;
    if (e) {
      EXPECT_EQ(e.Text(), std::string("address ") + c.text + ": invalid MAC address");
    }
  }
}

TEST(TunConfig, SortsPrefixesAndComparesInOrder) {
  config::Tun a;
  a.RouteAddress = Prefixes({"10.0.0.0/8", "1.2.3.0/24", "::/0", "192.168.1.0/24"});
  a.DNSHijack = {"b:53", "a:53"};
  tun::Sort(a);
  std::vector<std::string> got;
  for (const auto& p : a.RouteAddress) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "1.2.3.0/24", "192.168.1.0/24", "::/0"}));
  config::Tun b = a;
  std::reverse(b.DNSHijack.begin(), b.DNSHijack.end());
  EXPECT_FALSE(tun::Equal(a, b));
  tun::Sort(b);
  EXPECT_TRUE(tun::Equal(a, b));
  // Loopback addresses keep their order.
  a.LoopbackAddress = {boost::asio::ip::make_address("127.0.0.2"), boost::asio::ip::make_address("127.0.0.3")};
  b.LoopbackAddress = {a.LoopbackAddress[1], a.LoopbackAddress[0]};
  tun::Sort(a), tun::Sort(b);
  EXPECT_FALSE(tun::Equal(a, b));
  b.LoopbackAddress = a.LoopbackAddress;
  // The port lists take no part; the GSO size does.
  b.ExcludeDstPort = {443};
  EXPECT_TRUE(tun::Equal(a, b));
  b.GSOMaxSize = 65536;
  EXPECT_FALSE(tun::Equal(a, b));
  EXPECT_EQ(tun::CalculateInterfaceName("Talvane"), "Talvane");
}

// --- the listener in a namespace -------------------------------------------

// Records what reaches the routing engine and sends it, whatever its
// destination, to the test's own peers on this host's loopback.
class LoopTunnel final : public constant::Tunnel {
 public:
  std::shared_ptr<testutil::DirectTunnel> direct = std::make_shared<testutil::DirectTunnel>();
  std::uint16_t tcpPort = 0, udpPort = 0;
  std::mutex mu;
  std::vector<constant::Metadata> seen;

  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(*m);
    auto copy = std::make_shared<constant::Metadata>(*m);
    copy->DstIP = boost::asio::ip::make_address("127.0.0.1");
    copy->DstPort = tcpPort;
    co_await direct->HandleTCPConn(std::move(conn), copy);
  }
  // Answers come back as from the destination the application chose.
  class Reply final : public constant::UDPPacket {
   public:
    Reply(constant::UDPPacketPtr p, net::Addr from) : p_(std::move(p)), from_(std::move(from)) {}
    std::span<const std::byte> Data() const override { return p_->Data(); }
    void Drop() override { p_->Drop(); }
    net::Addr LocalAddr() const override { return p_->LocalAddr(); }
    Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr) override { return p_->WriteBack(b, from_); }

   private:
    constant::UDPPacketPtr p_;
    net::Addr from_;
  };
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Record(*m);
    auto copy = std::make_shared<constant::Metadata>(*m);
    copy->DstIP = boost::asio::ip::make_address("127.0.0.1");
    copy->DstPort = udpPort;
    auto reply = std::make_shared<Reply>(std::move(p), net::Addr::Udp(*m->DstIP, m->DstPort));
    direct->HandleUDPPacket(std::move(reply), copy);
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  void Record(const constant::Metadata& m) {
    std::lock_guard lk(mu);
    seen.push_back(m);
  }
};

// Answers every A question with 192.0.2.99.
class FixedDns final : public resolver::Service {
 public:
  Task<resolver::MsgResult> ServeMsg(ContextPtr, dnsmsg::Msg q) override { return Answer(std::move(q)); }
  static Task<resolver::MsgResult> Answer(dnsmsg::Msg q) {
    dnsmsg::Msg r;
    r.id = q.id;
    r.response = true;
    r.question = q.question;
    dnsmsg::RR rr;
    rr.name = q.question.front().name;
    rr.type = dnsmsg::TypeA;
    rr.ttl = 60;
    rr.data = dnsmsg::A{boost::asio::ip::make_address_v4("192.0.2.99")};
    r.answer.push_back(rr);
    co_return resolver::MsgResult{std::move(r), {}};
  }
};

class TunListener : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why;
    if (!testsupport::CanMakeNetns(&why)) GTEST_SKIP() << "needs network namespaces: " << why;
    testutil::OpenAccess();
    // The runtime's threads stay in the namespace of the thread that
    // starts them: start them here, on this host.
    (void)rt::IoContext();
    (void)rt::BlockingPool();
  }
};

config::Tun Settings(const char* stack) {
  config::Tun t;
  t.Enable = true;
  t.Device = "ttl0";
  (void)t.Stack.SetFromText(stack);
  t.Inet4Address = Prefixes({"198.18.0.1/30"});
  t.Inet6Address = Prefixes({"fdfe:dcba:9876::1/126"});
  t.AutoRoute = true;
  t.AutoDetectInterface = false;
  t.DNSHijack = {"any:53"};
  return t;
}

TEST_P(TunListener, CarriesTcpUdpDnsAndPingOfTheNamespace) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  testutil::OriginServer origin;
  testutil::SocketUdpEcho echo;
  auto tunnel = std::make_shared<LoopTunnel>();
  tunnel->tcpPort = origin.Port();
  tunnel->udpPort = echo.Port();
  resolver::ActiveDnsService.Store(std::make_shared<FixedDns>());
  std::unique_ptr<tun::Listener> l;
  // "+sendmsgx": the same stack with batched sending; "+fd": on a device
  // handed over by descriptor; "+plainfd": one opened without the offload
  // header, which takes only whole, checksummed packets.
  const std::string param = GetParam(), stack = param.substr(0, param.find('+'));
  const bool plain = param.ends_with("+plainfd");
  const bool handed = param.ends_with("+fd") || plain;
  int fd = -1;
  ns.Run([&] {
    auto settings = Settings(stack.c_str());
    settings.SendMsgX = param.ends_with("+sendmsgx");
    if (handed) {
      fd = plain ? testsupport::OpenPlainTun("ttl0") : testsupport::OpenTunDescriptor("ttl0");
      ASSERT_GE(fd, 0);
      settings.FileDescriptor = fd;
    }
    auto [x, err] = tun::Listener::New(tunnel, {}, settings);
    ASSERT_FALSE(err) << err.Text();
    l = std::move(x);
  });
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Address(), (handed ? "ttl0(fd=" + std::to_string(fd) + ")" : std::string("ttl0")) +
                              "([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, "
                              "auto redir: false, ip stack: " +
                              (stack == "gvisor" ? "gVisor" : stack == "system" ? "System" : "Mixed"));
  int st = 0;
  EXPECT_EQ(ns.Exec("curl -s -m 20 -o /dev/null -w %{size_download} http://10.99.0.5:8080/size/2000000", &st), "2000000");
  if (const tun::SystemStack* sys = l->System()) {
    // On a device of its own the host rewrites the streams' packets; a
    // handed device may outlive the listener, so it keeps the rewrite here.
    const bool inKernel = tun::KernelRewrite::Built() && !handed;
    EXPECT_EQ(sys->InKernel(), inKernel);
    if (inKernel) {
      EXPECT_GT(sys->RewrittenInKernel(), 20u);
    }
  }
  EXPECT_EQ(ns.Exec("curl -s -m 20 -o /dev/null -w %{size_download} http://[2001:db8::5]:8080/size/1000", &st), "1000");
  EXPECT_EQ(ns.Exec("echo hello | socat -t 3 - UDP:10.99.0.5:7", &st), "hello\n");
  // Any port-53 query is answered by the kernel's DNS, over UDP and TCP;
  // another port goes to the routing engine.
  EXPECT_EQ(ns.Exec("dig +short +tries=1 +time=3 @8.8.8.8 srv.test A"), "192.0.2.99\n");
  EXPECT_EQ(ns.Exec("dig +short +tcp +tries=1 +time=3 @8.8.4.4 srv.test A"), "192.0.2.99\n");
  EXPECT_EQ(ns.Exec("dig +short +tries=1 +time=3 @2001:db8::53 srv.test A"), "192.0.2.99\n");
  std::size_t before;
  {
    std::lock_guard lk(tunnel->mu);
    before = tunnel->seen.size();
  }
  ns.Exec("dig +short +tries=1 +time=1 -p 5353 @8.8.8.8 srv.test A");
  // A ping inside the device's prefix is answered locally.
  ns.Exec("ping -c 1 -W 2 198.18.0.2 >/dev/null", &st);
  EXPECT_EQ(st, 0);
  {
    std::lock_guard lk(tunnel->mu);
    EXPECT_GT(tunnel->seen.size(), before);  // the 5353 query reached the tunnel
    ASSERT_FALSE(tunnel->seen.empty());
    const auto& m = tunnel->seen.front();
    EXPECT_EQ(m.Type, constant::Type::TUN);
    EXPECT_EQ(m.InName, "DEFAULT-TUN");
    EXPECT_EQ(m.DstPort, 8080);
    ASSERT_TRUE(m.DstIP);
    EXPECT_EQ(m.DstIP->to_string(), "10.99.0.5");
  }
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  l->Close();
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_EQ(ns.Exec("ip rule show | grep -c -E \"^900[01]:\"; ip -6 rule show | grep -c -E \"^900[01]:\""), "0\n0\n");
  EXPECT_EQ(ns.Exec("ip route show table 2022; ip -6 route show table 2022"), "");
  resolver::ActiveDnsService.Store(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunListener,
                         ::testing::Values("gvisor", "system", "mixed", "gvisor+sendmsgx", "system+fd", "gvisor+plainfd"));

TEST_F(TunListener, SecondAutoDetectListenerIsRefusedAndHijackAddressesAreCounted) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  auto tunnel = std::make_shared<LoopTunnel>();
  std::unique_ptr<tun::Listener> a, c;
  ns.Run([&] {
    auto s = Settings("gvisor");
    s.AutoDetectInterface = true;
    auto [x, err] = tun::Listener::New(tunnel, {}, s);
    ASSERT_FALSE(err) << err.Text();
    a = std::move(x);
    s.Device = "ttl1";
    auto [y, yerr] = tun::Listener::New(tunnel, {}, s);
    EXPECT_EQ(yerr.Text(), "not allowed two tun listener using auto-detect-interface");
    EXPECT_FALSE(y);
    // Without auto-detect a second device runs beside the first, with the
    // same derived DNS address.
    s.AutoDetectInterface = false;
    s.AutoRoute = false;
    auto [z, zerr] = tun::Listener::New(tunnel, {}, s);
    ASSERT_FALSE(zerr) << zerr.Text();
    c = std::move(z);
  });
  ASSERT_TRUE(a && c);
  EXPECT_TRUE(dialer::GlobalInterfaceFinder.Load());
  a->Close();
  EXPECT_FALSE(dialer::GlobalInterfaceFinder.Load());
  // The second device still holds its entry.
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
  c->Close();
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

// A TUN setting that cannot open is reported, and the device that ran
// before it is put back.
TEST_F(TunListener, AFailedReCreatePutsTheRunningDeviceBack) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  auto tunnel = std::make_shared<LoopTunnel>();
  // Declared after the namespace: its device closes before the namespace goes.
  PortManager manager;
  Error failed;
  ns.Run([&] {
    auto good = Settings("gvisor");
    EXPECT_FALSE(manager.ReCreateTun(good, tunnel));
    auto bad = good;
    bad.DNSHijack = {"8.8.8.8"};
    failed = manager.ReCreateTun(bad, tunnel);
  });
  EXPECT_EQ(failed.Text().rfind("tun: parse dns-hijack url error: ", 0), 0u) << failed.Text();
  EXPECT_TRUE(manager.GetTunConf().Enable);
  EXPECT_EQ(manager.GetTunConf().DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(ns.Exec("ip link show ttl0 >/dev/null && echo there"), "there\n");
}

TEST_F(TunListener, SystemStackCarriesIpv6OnlyStreams) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  testutil::OriginServer origin;
  auto tunnel = std::make_shared<LoopTunnel>();
  tunnel->tcpPort = origin.Port();
  std::unique_ptr<tun::Listener> l;
  ns.Run([&] {
    auto s = Settings("system");
    s.Inet4Address.clear();
    auto [x, err] = tun::Listener::New(tunnel, {}, s);
    ASSERT_FALSE(err) << err.Text();
    l = std::move(x);
  });
  ASSERT_TRUE(l);
  // Large enough for many full segments in both rewritten directions, and
  // several streams one after another on the same listener.
  for (const char* size : {"3000000", "1", "65536"}) {
    EXPECT_EQ(ns.Exec(std::string("curl -s -m 20 -o /dev/null -w %{size_download} http://[2001:db8::7]:8080/size/") + size),
              size);
  }
  // The rewrite of IPv6 packets is the host's too.
  ASSERT_TRUE(l->System());
  if (tun::KernelRewrite::Built()) {
    EXPECT_GT(l->System()->RewrittenInKernel(), 40u);
  }
  {
    std::lock_guard lk(tunnel->mu);
    ASSERT_EQ(tunnel->seen.size(), 3u);
    for (const auto& m : tunnel->seen) {
      ASSERT_TRUE(m.DstIP);
      EXPECT_EQ(m.DstIP->to_string(), "2001:db8::7");
      EXPECT_EQ(m.DstPort, 8080);
      ASSERT_TRUE(m.SrcIP);
      EXPECT_EQ(m.SrcIP->to_string(), "fdfe:dcba:9876::1");
    }
  }
  l->Close();
}

// Answers every datagram at once from a fixed address of its own, not
// the one the application sent to.
class OtherPeerTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    rt::Spawn(rt::NewStrand(), Answer(std::move(p)), "test udp");
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  static Task<void> Answer(constant::UDPPacketPtr p) {
    std::vector<std::byte> data(p->Data().begin(), p->Data().end());
    co_await p->WriteBack(data, net::Addr::Udp(boost::asio::ip::make_address("203.0.113.7"), 999));
    p->Drop();
  }
};

// Sends "x" from one socket to 10.99.0.5:7 and then 10.99.0.6:7, and
// prints where each answer came from.
constexpr const char* kTwoDestinations =
    "python3 -c \"import socket\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(3)\n"
    "for h in (\\\"10.99.0.5\\\",\\\"10.99.0.6\\\"):\n"
    " s.sendto(b\\\"x\\\",(h,7))\n"
    " try: print(\\\"%s:%d\\\"%s.recvfrom(100)[1])\n"
    " except Exception: print(\\\"none\\\")\n"
    "\"";

TEST_F(TunListener, UdpFlowsFollowTheNatKindAndEndWhenIdle) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  struct Case {
    bool independent;
    std::string replies;
    std::size_t flows;
  } cases[] = {
      // One flow per socket, and answers from any address reach it as they are.
      {true, "203.0.113.7:999\n203.0.113.7:999\n", 1},
      // One flow per destination, answering as that destination.
      {false, "10.99.0.5:7\n10.99.0.6:7\n", 2},
  };
  for (const auto& c : cases) {
    std::unique_ptr<tun::Listener> l;
    ns.Run([&] {
      auto s = Settings("gvisor");
      s.EndpointIndependentNat = c.independent;
      s.UDPTimeout = 1;
      auto [x, err] = tun::Listener::New(std::make_shared<OtherPeerTunnel>(), {}, s);
      ASSERT_FALSE(err) << err.Text();
      l = std::move(x);
    });
    ASSERT_TRUE(l);
    EXPECT_EQ(ns.Exec(kTwoDestinations), c.replies) << c.independent;
    EXPECT_EQ(l->Handler()->UdpSessions(), c.flows) << c.independent;
    // Idle past the time-out, the flows end.
    testsupport::WaitUntil([&] { return l->Handler()->UdpSessions() == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(l->Handler()->UdpSessions(), 0u) << c.independent;
    l->Close();
  }
}

TEST(TunListenerNew, RefusesBadSettings) {
  struct Case {
    std::function<void(config::Tun&)> set;
    std::string want;
  } cases[] = {
      {[](config::Tun& t) { t.DNSHijack = {"8.8.8.8"}; }, "parse dns-hijack url error: "},
      {[](config::Tun& t) { t.IncludeUIDRange = {"5"}; }, "parse include_uid_range: missing ':' in range: 5"},
      {[](config::Tun& t) { t.ExcludeDstPortRange = {":5"}; }, "parse exclude_dst_port_range: missing range start: :5"},
      {[](config::Tun& t) { t.IncludeMACAddress = {"00:00:5e:00:53:01", "00:00:5e"}; },
       "parse include_mac_address: address 00:00:5e: invalid MAC address"},
      {[](config::Tun& t) { t.ExcludeMACAddress = {"0000.5e00"}; },
       "parse exclude_mac_address: address 0000.5e00: invalid MAC address"},
  };
  for (auto& c : cases) {
    config::Tun t = Settings("gvisor");
    c.set(t);
    auto [l, err] = tun::Listener::New(std::make_shared<LoopTunnel>(), {}, t);
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace ostrel::listener

namespace ostrel::listener {
namespace {

TEST(TunListenerNew, FiltersThisSystemCannotApplyAreNamedInTheLog) {
  config::Tun t = Settings("gvisor");
  t.IncludeMACAddress = {"00:00:5e:00:53:01"};
  t.ExcludeMACAddress = {"0000.5e00.5302"};
  t.IncludeAndroidUser = {0, 10};
  t.IncludePackage = {"org.example.app"};
  t.ExcludePackage = {"org.example.other"};
  t.DNSHijack = {"8.8.8.8"};  // fails after the filters are read, before any device
  auto sub = log::Subscribe();
  auto [l, err] = tun::Listener::New(std::make_shared<testutil::DirectTunnel>(), {}, t);
  EXPECT_TRUE(err);
  log::Infoln("%s", "tun-filters-marker");
  std::vector<std::string> warned;
  while (auto e = sub.Receive()) {
    if (e->Payload == "tun-filters-marker") break;
    if (e->LogLevel == log::LogLevel::WARNING && e->Payload.rfind("[TUN] ", 0) == 0) warned.push_back(e->Payload);
  }
  log::UnSubscribe(sub);
  const std::vector<std::string> want = {
      "[TUN] include-mac-address is ignored: hardware addresses are matched only with auto-redirect",
      "[TUN] exclude-mac-address is ignored: hardware addresses are matched only with auto-redirect",
      "[TUN] include-android-user is ignored: Android only",
      "[TUN] include-package is ignored: Android only",
      "[TUN] exclude-package is ignored: Android only",
  };
  EXPECT_EQ(warned, want);
}

TEST(TunListenerNew, WithoutRightsFailsToConfigureTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop rights in a child";
  // A child that gives up root tries to bring up a device.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    config::Tun t;
    t.Enable = true;
    t.Device = "ttn0";
    t.AutoRoute = false;
    t.AutoDetectInterface = false;
    t.Inet4Address = testutil::Prefixes({"198.18.0.1/30"});
    auto [l, err] = tun::Listener::New(std::make_shared<testutil::DirectTunnel>(), {}, t);
    const std::string want = "configure tun interface: ";
    // Refused at the open or at the device request, as the system has it.
    bool refused = err.Text().find("not permitted") != std::string::npos ||
                   err.Text().find("Permission denied") != std::string::npos;
    _exit(err && err.Text().rfind(want, 0) == 0 && refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST_F(TunListener, DefaultNameIsTheFirstFreeTunNumber) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"tun0", "tun1", "tun01", "tun3"}, "tun2"},  // tun01 counts as 1
      {{"tunX", "tun5"}, "tun0"},
      {{}, "tun0"},
  };
  for (const auto& c : cases) {
    Netns ns("talvane-tunl");
    ASSERT_TRUE(ns.Ok());
    for (const auto& n : c.names) ns.Exec("ip tuntap add " + n + " mode tun");
    std::string got;
    ns.Run([&] { got = tun::CalculateInterfaceName(""); });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(TunListener, ForwardsPingsDirectlyUnlessToldNotTo) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  // Without addresses on its loopback the namespace routes 127.0.0.5 into
  // the device, and the ping goes on from this host, which answers it.
  // Answers from 127.0.0.5 arrive on the device, which loopback sources
  // may then do.
  ns.Exec("ip addr flush dev lo; sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.default.route_localnet=1 "
          "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
  for (bool disable : {false, true}) {
    std::unique_ptr<tun::Listener> l;
    ns.Run([&] {
      auto s = Settings("gvisor");
      s.DisableICMPForwarding = disable;
      auto [x, err] = tun::Listener::New(std::make_shared<LoopTunnel>(), {}, s);
      ASSERT_FALSE(err) << err.Text();
      l = std::move(x);
    });
    ASSERT_TRUE(l);
    int st = 0;
    std::string out = ns.Exec("ping -c 1 -W 3 127.0.0.5", &st);
    EXPECT_EQ(st, 0) << out;
    l->Close();
  }
}

TEST_F(TunListener, NamedTunListenerStartsFromItsOptions) {
  Netns ns("talvane-tunl");
  ASSERT_TRUE(ns.Ok());
  auto [m, yerr] = structure::ParseYAML(R"(
name: tun-in
type: tun
device: ttn1
stack: system
inet4-address: [198.18.0.1/30]
auto-route: false
auto-detect-interface: false
)");
  ASSERT_FALSE(yerr);
  auto [named, err] = ParseListener(m);
  ASSERT_FALSE(err) << err.Text();
  auto* t = dynamic_cast<inbound::Tun*>(named.get());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Settings().Enable);
  EXPECT_EQ(t->Settings().DNSHijack, (std::vector<std::string>{"0.0.0.0:53"}));
  Error lerr;
  ns.Run([&] { lerr = named->Listen(std::make_shared<testutil::DirectTunnel>()); });
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(named->Address(), "ttn1([198.18.0.1/30],[]), mtu: 9000, auto route: false, auto redir: false, ip stack: System");
  EXPECT_NE(ns.Exec("ip addr show ttn1"), "");
  named->Close();
  EXPECT_EQ(ns.Exec("ip link show ttn1 2>/dev/null"), "");
  // Its options compare by their JSON text: another list order is a change.
  auto [again, aerr] = ParseListener(m);
  ASSERT_FALSE(aerr);
  EXPECT_TRUE(named->Config()->Equal(*again->Config()));
}

}  // namespace
}  // namespace ostrel::listener
