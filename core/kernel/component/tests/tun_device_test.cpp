// The TUN device and the user-space stack against the system's own TCP,
// UDP and ping, inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cstring>

#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "core/kernel/component/tun/batch.hpp"
#include "core/kernel/component/tun/device.hpp"
#include "core/kernel/transport/netstack/stack.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel {
namespace {

using namespace transport::netstack;
using testsupport::Netns;

// The expectation does not stop the test: a bad literal is reported with its text, and the prefix
// is returned all the same.
constant::Prefix P(const char* s) {
  auto [p, err] = constant::ParsePrefix(s);
  EXPECT_FALSE(err) << s;
  return p;
}

// n bytes that differ with their position, so data out of order shows.
std::string Body(std::size_t n) {
  std::string s(n, 0);
  // The i / 4093 term shifts the letters by one every 4093 bytes. Without it the text would repeat
  // every 26 bytes, and blocks swapped at a multiple of 26 could pass unseen.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

// A file that can't be opened reads as an empty string, so a failed download shows up as a
// difference in the comparison.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A tiny HTTP server on every TCP flow: GET /<n> answers n bytes of Body;
// POST answers the number of body bytes it read. UDP is echoed.
class Server final : public Handler, public std::enable_shared_from_this<Server> {
 public:
  // Weak because the stack is handed this server as a shared pointer; a strong pointer back could
  // keep both alive for good.
  std::weak_ptr<Stack> stack;
  // The coroutine takes the connection by value, so its frame keeps it alive until Serve returns,
  // whatever the stack does with its own pointer.
  void NewTcp(std::shared_ptr<TcpConn> c) override { rt::Spawn(rt::NewStrand(), Serve(c), "tun test http"); }
  void NewUdp(UdpDatagram d) override {
    // Source and destination are swapped, so the echo seems to come from the address the client
    // sent to. Before the rig has set the stack, or once it is gone, lock() gives null and the
    // datagram is dropped.
    if (auto s = stack.lock()) (void)s->WriteUdp(d.dst, d.src, std::move(d.payload));
  }

  // Static, so the coroutine touches no member of the server and does not need it to stay alive.
  static Task<void> Serve(std::shared_ptr<TcpConn> c) {
    std::string head;
    std::vector<std::byte> chunk(65536);
    std::size_t body = 0;
    // The search covers the whole text read so far, so a blank line split between two reads is
    // still found.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await c->Read(chunk);
      head.append(reinterpret_cast<const char*>(chunk.data()), r.value());
      if (r.err()) co_return;
    }
    std::size_t end = head.find("\r\n\r\n") + 4;
    // A read may run past the headers; what came after the blank line already counts as body.
    body = head.size() - end;
    std::string reply;
    if (head.rfind("POST", 0) == 0) {
      std::size_t at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
      // digits. Without the header nothing more is awaited.
      std::size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      while (body < want) {
        auto r = co_await c->Read(chunk);
        // Counted before the error is looked at, so bytes that come together with the end of the
        // stream are not lost from the total.
        body += r.value();
        if (r.err()) break;
      }
      std::string n = std::to_string(body);
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n.size()) + "\r\nConnection: close\r\n\r\n" + n;
    } else {
      // Skips the five characters of "GET /"; stoul then stops at the space before the protocol,
      // so "GET /100000 HTTP/1.1" asks for 100000 bytes.
      std::size_t n = std::stoul(head.substr(5));
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" + Body(n);
    }
    // The write gets a view of reply, which lives in the coroutine frame and so outlasts the
    // suspended write.
    auto w = co_await c->Write(buf::AsBytes(reply));
    (void)w;
    (void)c->CloseWrite();
    // Waits for the client to finish before letting go.
    for (;;) {
      // The end of the client's stream has to arrive as an error too, since nothing else leaves
      // this loop.
      auto r = co_await c->Read(chunk);
      if (r.err()) break;
    }
    c->Close();
  }
};

// A device with a stack on it: a reader thread feeds the stack, the stack
// writes to the device.
struct Rig {
  // Declared first and so destroyed last: the stack's output and the batch writer refer to the
  // device by a plain pointer or reference.
  std::unique_ptr<tun::Device> dev;
  std::shared_ptr<Stack> stack;
  std::shared_ptr<tun::BatchWriter> writer;
  // The sole caller of the device's Read; it ends when Stop closes the device.
  std::thread reader;

  // batched: the stack writes through a BatchWriter; offload: the device
  // splits the stack's segments and sums them; gathered: their data is
  // written from the stack's send buffers, in parts.
  void Start(std::unique_ptr<tun::Device> d, std::shared_ptr<Handler> h, std::uint32_t mtu, bool batched = false,
             bool offload = false, bool gathered = false) {
    dev = std::move(d);
    Options o;
    o.mtu = mtu;
    tun::Device* raw = dev.get();
    // Offload takes precedence: batched is not looked at when both are set, and writer then stays
    // null.
    if (offload) {
      stack = Stack::NewOffload(o, std::move(h), [raw](buf::Buffer p, std::uint16_t mss) {
        // An MSS of 0 means the packet goes out without an offload header; the one built here is
        // then ignored.
        const tun::Offload info = tun::TcpOffload(p.Bytes(), mss);
        (void)raw->Write(p.Bytes(), mss ? &info : nullptr);
      });
      // Set before the reader thread starts, so no input reaches the stack while its output is
      // still being changed.
      if (gathered)
        stack->SetPartsOutput([raw](std::span<const std::span<const std::byte>> parts, std::uint16_t mss) {
          std::size_t total = 0;
          for (const auto& x : parts) total += x.size();
          // The first part must hold the complete IP and TCP headers, as they are parsed from
          // there alone; the length of the payload comes from the sum over the parts.
          const tun::Offload info = tun::TcpOffload(parts[0], total, mss);
          (void)raw->WriteParts(parts, &info);
        });
    } else {
      Output out = [raw](buf::Buffer p) { (void)raw->Write(p.Bytes()); };
      if (batched) {
        writer = std::make_shared<tun::BatchWriter>(*raw);
        // The lambda shares ownership of the writer, so it lasts as long as the stack may call its
        // output.
        out = [w = writer](buf::Buffer p) { w->Write(std::move(p)); };
      }
      stack = Stack::New(o, std::move(h), std::move(out));
    }
    // The thread holds its own reference to the stack, so Input never runs on a destroyed one.
    reader = std::thread([raw, s = stack, mtu] {
      for (;;) {
        // A new buffer for each packet, because Input takes it over by move.
        buf::Buffer b = buf::NewSize(raw->MaxPacket() + kHeadroom);
        // Start and end both at kHeadroom: the buffer is empty with room in front, the read fills
        // the space behind, and Extend makes the n bytes its content.
        b.Resize(kHeadroom, kHeadroom);
        tun::Offload info;
        auto [n, err] = raw->Read(b.FreeBytes(), &info);
        // Closing the device makes the read fail, which is how the thread learns to end.
        if (err) return;
        b.Extend(n);
        // Locally sent packets can arrive with their checksum left unfinished; the flag from the
        // offload header tells the stack so.
        s->Input(std::move(b), info.NeedsChecksum());
      }
    });
    (void)mtu;
  }
  // The order matters. The device closes first, since join would otherwise wait on a blocked read;
  // with the reader gone nothing feeds the stack while it closes; the writer goes last because the
  // stack may write until then. Tests call this before the destructor does, so closing twice has
  // to be harmless.
  void Stop() {
    if (dev) dev->Close();
    if (reader.joinable()) reader.join();
    if (stack) stack->Close();
    if (writer) writer->Close();
  }
  // Needed when a failed assertion leaves a test early: destroying a thread that is still joinable
  // ends the whole process.
  ~Rig() { Stop(); }
};

// An interface of the namespace that stands for a physical one.
void AddUplink(const Netns& ns, const std::string& name, const std::string& cidr) {
  // Both ends of the pair are brought up, because a veth has no carrier while its peer is down.
  ns.Exec("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name + " up && ip link set " +
          name + "p up && ip addr add " + cidr + " dev " + name);
}

// The rig on device tt0 in ns, with both families and everything routed
// into it; the server answers every flow.
void StartRouted(const Netns& ns, Rig& rig, const std::shared_ptr<Server>& server, std::uint32_t mtu, bool batched,
                 bool offload = false, bool gathered = false) {
  // The device must be opened inside the namespace. A failed ASSERT in this lambda returns from
  // the lambda alone, so callers check rig.stack afterwards.
  ns.Run([&] {
    tun::DeviceOptions o;
    o.name = "tt0";
    o.inet4Address = {P("198.18.0.1/30")};
    o.inet6Address = {P("fdfe:dcba:9876::1/126")};
    o.mtu = mtu;
    o.autoRoute = true;
    auto [d, err] = tun::Device::Open(o);
    ASSERT_FALSE(err) << err.Text();
    rig.Start(std::move(d), server, mtu, batched, offload, gathered);
    // Possible only after Start, as the stack is built with the server as its handler; the two
    // refer to each other.
    server->stack = rig.stack;
  });
}

class TunDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp also keeps the test body from running.
    if (!testsupport::CanMakeNetns(&why)) GTEST_SKIP() << "needs network namespaces: " << why;
  }
};

TEST_F(TunDevice, CarriesTheSystemsTcpUdpAndPingThroughTheStack) {
  Netns ns("talvane-tun");
  ASSERT_TRUE(ns.Ok());
  auto server = std::make_shared<Server>();
  // Declared after the namespace, so the rig and its device are gone before the namespace is.
  Rig rig;
  StartRouted(ns, rig, server, 9000, false);
  ASSERT_TRUE(rig.stack);
  int st = 0;
  // Downloads and uploads big enough to need window scaling.
  EXPECT_EQ(ns.Exec("curl -s -m 20 -o /dev/null -w %{size_download} http://10.99.0.5:8080/8388608", &st), "8388608");
  testsupport::TempDir tmp("talvane-tun");
  // 4 << 20 is 4194304, the number the server sends back as text.
  std::string file = tmp.Write("up.bin", std::string(4 << 20, 'u'));
  EXPECT_EQ(ns.Exec("curl -s -m 20 --data-binary @" + file + " http://10.99.0.5:8080/", &st), "4194304");
  EXPECT_EQ(ns.Exec("curl -s -m 20 -o /dev/null -w %{size_download} http://[2001:db8::5]:8080/100000", &st), "100000");
  // ICMP echo, answered by the stack for any destination.
  ns.Exec("ping -c 2 -W 2 -i 0.2 203.0.113.7 >/dev/null", &st);
  EXPECT_EQ(st, 0);
  ns.Exec("ping -6 -c 1 -W 2 2001:db8::7 >/dev/null", &st);
  EXPECT_EQ(st, 0);
  // UDP echo.
  EXPECT_EQ(ns.Exec("echo hello | socat -t 2 - UDP:10.99.0.5:7", &st), "hello\n");
  // The three curl calls above opened one connection each, so at least 3 must have been accepted.
  EXPECT_GT(rig.stack->Counters().tcpAccepted.load(), 2u);
  // Routes and rules go with the device.
  EXPECT_NE(ns.Exec("ip rule show"), "");
  EXPECT_NE(ns.Exec("ip route show table 2022"), "");
  rig.Stop();
  // grep -c prints 0 when nothing matches; the pattern covers both rule priorities, 9000 and 9001,
  // used when the options name none.
  EXPECT_EQ(ns.Exec("ip rule show | grep -c -E \"^900[01]:\""), "0\n");
  EXPECT_EQ(ns.Exec("ip route show table 2022; ip -6 route show table 2022"), "");
}

TEST_F(TunDevice, BatchedWritesJoinSegmentsTheSystemTakesWhole) {
  Netns ns("talvane-tun");
  ASSERT_TRUE(ns.Ok());
  auto server = std::make_shared<Server>();
  Rig rig;
  StartRouted(ns, rig, server, 1500, true);
  ASSERT_TRUE(rig.stack);
  testsupport::TempDir tmp("talvane-tun");
  const std::string file = tmp.Path() + "/down.bin";
  for (const char* url : {"http://10.99.0.5:8080/", "http://[2001:db8::5]:8080/"}) {
    SCOPED_TRACE(url);
    const std::size_t n = 6 << 20;
    int st = 0;
    ns.Exec("curl -s -m 20 -o " + file + " " + url + std::to_string(n), &st);
    EXPECT_EQ(st, 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 6 MiB.
    EXPECT_TRUE(Slurp(file) == Body(n)) << "the download differs from what was sent";
  }
  // Most segments left joined with others.
  const auto out = rig.stack->Counters().packetsOut.load(), writes = rig.writer->Writes();
  // The counters span both downloads; on average a write must carry more than two packets, bare
  // ACKs included.
  EXPECT_LT(writes * 2, out) << writes << " writes for " << out << " packets";
  EXPECT_EQ(rig.writer->Dropped(), 0u);
}

TEST_F(TunDevice, LargeSegmentsOfTheStackAreSplitByTheSystem) {
  for (bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "written from the send buffers" : "copied into packets");
    // Both ways of writing get a namespace of their own, so nothing of the first device remains
    // for the second.
    Netns ns("talvane-tun");
    ASSERT_TRUE(ns.Ok());
    auto server = std::make_shared<Server>();
    Rig rig;
    StartRouted(ns, rig, server, 1500, false, true, gathered);
    ASSERT_TRUE(rig.stack);
    testsupport::TempDir tmp("talvane-tun");
    const std::string file = tmp.Path() + "/down.bin";
    const std::size_t n = 6 << 20;
    for (const char* url : {"http://10.99.0.5:8080/", "http://[2001:db8::5]:8080/"}) {
      SCOPED_TRACE(url);
      int st = 0;
      ns.Exec("curl -s -m 20 -o " + file + " " + url + std::to_string(n), &st);
      EXPECT_EQ(st, 0);
      EXPECT_TRUE(Slurp(file) == Body(n)) << "the download differs from what was sent";
    }
    // Far fewer packets than segments of one MSS.
    const auto out = rig.stack->Counters().packetsOut.load();
    // Both downloads are 12582912 bytes, or 8618 segments of 1460; the bound allows at most 2154
    // packets, about a quarter of that.
    EXPECT_LT(out * 4, 2 * n / 1460) << out << " packets";
    // The system's own large segments the other way.
    const std::string up = tmp.Write("up.bin", std::string(4 << 20, 'u'));
    int st = 0;
    EXPECT_EQ(ns.Exec("curl -s -m 20 --data-binary @" + up + " http://10.99.0.5:8080/", &st), "4194304");
  }
}

TEST_F(TunDevice, ExclusionsAndStrictRouteRulesComeAndGo) {
  Netns ns("talvane-tun");
  ASSERT_TRUE(ns.Ok());
  // A main table with a default route, which excluded destinations use.
  AddUplink(ns, "up0", "192.0.2.2/24");
  ns.Exec("ip route add default via 192.0.2.1 dev up0");
  // A rule at our priority that a killed run left behind.
  ns.Exec("ip rule add pref 8001 lookup 3000");
  // Kept outside the lambda, so the device stays open while the rules are looked at.
  std::unique_ptr<tun::Device> dev;
  ns.Run([&] {
    tun::DeviceOptions o;
    o.name = "tt1";
    o.inet4Address = {P("198.18.0.1/30")};
    o.autoRoute = true;
    o.strictRoute = true;
    o.tableIndex = 3000;
    // Exclusions sit at ruleIndex, 8000, and are looked up before the rule at 8001 that leads to
    // the device's table.
    o.ruleIndex = 8000;
    o.inet4RouteAddress = {P("10.99.0.0/16")};
    o.inet4RouteExcludeAddress = {P("10.99.1.0/24")};
    o.excludeUID = {{1000, 2000}};
    auto [d, err] = tun::Device::Open(o);
    ASSERT_FALSE(err) << err.Text();
    dev = std::move(d);
  });
  ASSERT_TRUE(dev);
  std::string rules = ns.Exec("ip rule show");
  EXPECT_NE(rules.find("8000:\tfrom all to 10.99.1.0/24 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("8000:\tfrom all uidrange 1000-2000 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("8001:\tfrom all lookup 3000"), std::string::npos) << rules;
  // The whole output is compared: the excluded /24 leaves no trace in this table, as it is handled
  // by a rule.
  EXPECT_EQ(ns.Exec("ip route show table 3000"), "10.99.0.0/16 dev tt1 proto static scope link \n");
  // No IPv6 address: strict route makes IPv6 unreachable rather than leak.
  EXPECT_NE(ns.Exec("ip -6 route show table 3000").find("unreachable default"), std::string::npos);
  EXPECT_NE(ns.Exec("ip route get 10.99.1.1 2>&1").find("dev up0"), std::string::npos);
  EXPECT_NE(ns.Exec("ip route get 10.99.2.1 2>&1").find("dev tt1"), std::string::npos);
  dev->Close();
  // Zero also means that the leftover rule, which reads the same as the device's own at 8001, is
  // gone.
  EXPECT_EQ(ns.Exec("ip rule show | grep -c -E \"^800[01]:\""), "0\n");
  EXPECT_EQ(ns.Exec("ip -6 rule show | grep -c -E \"^800[01]:\""), "0\n");
  EXPECT_EQ(ns.Exec("ip route show table 3000; ip -6 route show table 3000"), "");
}

TEST_F(TunDevice, ExcludedPortsKeepTheMainTable) {
  Netns ns("talvane-tun");
  ASSERT_TRUE(ns.Ok());
  AddUplink(ns, "up0", "192.0.2.2/24");
  ns.Exec("ip route add default via 192.0.2.1 dev up0");
  std::unique_ptr<tun::Device> dev;
  ns.Run([&] {
    tun::DeviceOptions o;
    o.name = "tt2";
    o.inet4Address = {P("198.18.0.1/30")};
    o.inet6Address = {P("fdfe:dcba:9876::1/126")};
    o.autoRoute = true;
    o.excludeSrcPort = {{40000, 40100}};
    // Ranges include both ends; one with equal ends is listed by ip as a single port.
    o.excludeDstPort = {{5353, 5353}, {6000, 6010}};
    auto [d, err] = tun::Device::Open(o);
    ASSERT_FALSE(err) << err.Text();
    dev = std::move(d);
  });
  ASSERT_TRUE(dev);
  for (const char* family : {"", "-6 "}) {
    std::string rules = ns.Exec(std::string("ip ") + family + "rule show");
    EXPECT_NE(rules.find("9000:\tfrom all sport 40000-40100 lookup main"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9000:\tfrom all dport 5353 lookup main"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9000:\tfrom all dport 6000-6010 lookup main"), std::string::npos) << rules;
  }
  // 6005 and 40050 lie inside their ranges, while 40101 and 6011 are one past the ends and must
  // still enter the tunnel.
  struct Case {
    const char* flow;
    const char* dev;
  } cases[] = {
      {"ipproto udp dport 5353", "dev up0"},
      {"ipproto tcp dport 6005", "dev up0"},
      {"ipproto tcp sport 40050 dport 80", "dev up0"},
      {"ipproto tcp dport 80", "dev tt2"},
      {"ipproto udp sport 40101 dport 6011", "dev tt2"},
  };
  for (const auto& c : cases) {
    std::string got = ns.Exec(std::string("ip route get 10.99.2.1 ") + c.flow + " 2>&1");
    EXPECT_NE(got.find(c.dev), std::string::npos) << c.flow << ": " << got;
  }
  dev->Close();
  // Two counts, one per address family, hence two zeros.
  EXPECT_EQ(ns.Exec("ip rule show | grep -c -E \"^900[01]:\"; ip -6 rule show | grep -c -E \"^900[01]:\""), "0\n0\n");
}

TEST_F(TunDevice, AdoptsAHandedDescriptor) {
  Netns ns("talvane-tun");
  ASSERT_TRUE(ns.Ok());
  std::unique_ptr<tun::Device> dev;
  ns.Run([&] {
    // What a privileged helper would open and pass on.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    // Without IFF_VNET_HDR packets carry no offload header, so the device has to report
    // Offloading() as false.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "handed0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0);
    tun::DeviceOptions o;
    o.fileDescriptor = fd;
    o.inet4Address = {P("198.18.0.5/30")};
    auto [d, err] = tun::Device::Open(o);
    ASSERT_FALSE(err) << err.Text();
    dev = std::move(d);
  });
  ASSERT_TRUE(dev);
  // No name was given in the options, so it has to come from the descriptor.
  EXPECT_EQ(dev->Name(), "handed0");
  EXPECT_FALSE(dev->Offloading());
  EXPECT_NE(ns.Exec("ip addr show handed0").find("198.18.0.5/30"), std::string::npos);
}

TEST_F(TunDevice, DefaultInterfaceMonitorFollowsTheDefaultRoute) {
  Netns ns("talvane-tun");
  ASSERT_TRUE(ns.Ok());
  AddUplink(ns, "up0", "192.0.2.2/24");
  AddUplink(ns, "up1", "198.51.100.2/24");
  ns.Exec("ip route add default via 192.0.2.1 dev up0");
  std::unique_ptr<tun::DefaultInterfaceMonitor> mon;
  std::promise<std::string> changed;
  // Setting a promise twice throws, and a route change may be reported more than once, so just the
  // first report counts.
  std::atomic<bool> once{false};
  ns.Run([&] {
    mon = std::make_unique<tun::DefaultInterfaceMonitor>();
    // Registered before Start, so a change right after it can't be missed.
    mon->RegisterCallback([&](int, const std::string& name) {
      if (!once.exchange(true)) changed.set_value(name);
    });
    ASSERT_FALSE(mon->Start());
  });
  ASSERT_TRUE(mon);
  EXPECT_EQ(mon->DefaultInterface().second, "up0");
  ns.Exec("ip route replace default via 198.51.100.1 dev up1");
  auto f = changed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A report of the initial route would have set the promise to up0 and failed here.
  EXPECT_EQ(f.get(), "up1");
  // Closed while the promise and the flag still exist: the callback refers to them, and mon,
  // declared earlier, would be destroyed after them.
  mon->Close();
}

}  // namespace
}  // namespace ostrel
