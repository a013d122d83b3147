/*
 * Tests the dialers that send connections through a proxy, with in-memory fakes in place of a
 * network. A dial turns network and address text into metadata, and FakeProxy keeps copies of it
 * so that a test can check what the outbound was asked to carry. FakeTunnel holds the table for
 * dials by name, FakePacketConn plays the packet side with name resolution that succeeds or fails,
 * and RecordingDialer logs the calls made by the dialers that wrap it. The statistics hooks are
 * global, so the test that uses them installs and clears them through one scoped object.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/component/tests/ip_text.hpp"
#include "core/kernel/constant/tests/untested_proxy.hpp"

namespace ostrel {
namespace {

using constant::DialResult;
using constant::ListenPacketResult;
using testing::Ip;
using testing::RunTask;

// A packet connection whose outbound resolves names to one fixed address.
class FakePacketConn final : public net::PacketConn, public constant::PacketConnection {
 public:
  explicit FakePacketConn(bool resolves) : resolves_(resolves) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override {
    // Nothing ever arrives on this connection: a read reports the end of the stream at once.
    co_return net::PacketReadResult{0, {}, errors::EOF_()};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr&) override { co_return IoResult{p.size(), {}}; }
  void Close() override {
    closed = true;
  }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  Task<Error> ResolveUDP(ContextPtr, constant::MetadataPtr m) override { return Resolve(resolves_, std::move(m)); }

  // Lets a test see that the dialer closed the connection after a failed resolution.
  bool closed = false;

 private:
  // The flag and the pointer are passed by value, so the coroutine keeps its own copies and does
  // not need the connection object while it runs.
  static Task<Error> Resolve(bool ok, constant::MetadataPtr m) {
    if (!ok) co_return Error::New("no answer");
    // The answer is written into the metadata the caller shares with this coroutine, which is how
    // the dialer learns the resolved address.
    m->DstIP = Ip("192.0.2.53");
    co_return Error();
  }
  bool resolves_;
};

// An outbound that records the metadata it is asked to carry.
class FakeProxy final : public testing::UntestedProxy {
 public:
  explicit FakeProxy(std::string name, bool resolves = true) : name_(std::move(name)), resolves_(resolves) {}

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  Task<DialResult> DialContext(ContextPtr, constant::MetadataPtr m) override {
    // This is a plain function that returns the task of another one, so the metadata is recorded
    // at the call and not when the task is awaited.
    Record(m);
    return Conn();
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<ListenPacketResult> ListenPacketContext(ContextPtr, constant::MetadataPtr m) override {
    Record(m);
    // Replaced on each call, so packet refers to the most recent connection only.
    packet = std::make_shared<FakePacketConn>(resolves_);
    return Packet(packet);
  }
  errors::Result<std::string> AsJSON() const override { return {}; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }

  std::vector<constant::Metadata> seen;
  std::shared_ptr<FakePacketConn> packet;

 private:
  // Stores a copy of the metadata, so changes made later, such as a resolved address, do not show
  // up in seen.
  void Record(const constant::MetadataPtr& m) { seen.push_back(*m); }
  static Task<DialResult> Conn() { co_return DialResult{std::make_shared<testing::ScriptConn>(), {}}; }
  static Task<ListenPacketResult> Packet(std::shared_ptr<FakePacketConn> pc) { co_return ListenPacketResult{pc, {}}; }
  std::string name_;
  bool resolves_;
};

class FakeTunnel final : public proxydialer::Tunnel {
 public:
  Task<void> HandleTCPConn(constant::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
  constant::ProxyPtr LookupProxy(const std::string& name) const override {
    // Tests change the table under the same mutex. It is mutable because this lookup is const.
    std::lock_guard lk(mu);
    auto it = proxies.find(name);
    // A null result is what the dialer reports as a name that was not found.
    return it == proxies.end() ? nullptr : it->second;
  }
  mutable std::mutex mu;
  std::map<std::string, constant::ProxyPtr> proxies;
};

// A tunnel without LookupProxy. A dialer by name cannot use it and has to say so when it dials.
class PlainTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(constant::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// A dialer that records its calls and fails while told to.
class RecordingDialer final : public constant::Dialer {
 public:
  Task<DialResult> DialContext(ContextPtr, std::string network, std::string address) override {
    calls.push_back(network + " " + address);
    // The flag is read at the call, so a test can change it between two dials.
    return Result(fail);
  }
  Task<ListenPacketResult> ListenPacket(ContextPtr, std::string network, std::string address,
                                        constant::AddrPort rAddrPort) override {
    calls.push_back(network + " '" + address + "' " + constant::AddrText(rAddrPort.Addr) + " " +
                    std::to_string(rAddrPort.Port));
    return Listen();
  }
  bool fail = false;
  std::vector<std::string> calls;

 private:
  static Task<DialResult> Result(bool fail) {
    if (fail) co_return DialResult{nullptr, Error::New("refused")};
    co_return DialResult{std::make_shared<testing::ScriptConn>(), {}};
  }
  // Succeeds with a null connection; what the test looks at is the recorded call.
  static Task<ListenPacketResult> Listen() { co_return ListenPacketResult{nullptr, {}}; }
};

TEST(ProxyDialer, ByNameLooksUpTheTableAtEachDial) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto proxy = std::make_shared<FakeProxy>("p1");
  tunnel->proxies["p1"] = proxy;
  auto d = proxydialer::NewByName("p1", tunnel);
  DialResult r = RunTask(d->DialContext(Context::Background(), "tcp", "example.test:443"));
  ASSERT_FALSE(r.err()) << r.err().Text();
  ASSERT_EQ(proxy->seen.size(), 1u);
  EXPECT_EQ(proxy->seen[0].Type, constant::Type::INNER);
  EXPECT_EQ(proxy->seen[0].Host, "example.test");
  EXPECT_EQ(proxy->seen[0].DstPort, 443);
  EXPECT_EQ(proxy->seen[0].NetWork, constant::NetWork::TCP);

  {
    // The block ends before the next dial because LookupProxy takes the same mutex, and locking it
    // twice in one thread would hang.
    std::lock_guard lk(tunnel->mu);
    tunnel->proxies.clear();
  }
  // The dialer is the one that worked before, so the error shows that the name is looked up anew
  // and the earlier proxy is not remembered.
  r = RunTask(d->DialContext(Context::Background(), "tcp", "example.test:443"));
  EXPECT_EQ(r.err().Text(), "proxyName[p1] not found");
  auto l = RunTask(d->ListenPacket(Context::Background(), "udp", "", {}));
  EXPECT_EQ(l.err().Text(), "proxyName[p1] not found");

  // Building the dialer raises no error; the wrong tunnel type only comes to light at the dial.
  auto bad = proxydialer::NewByName("p1", std::make_shared<PlainTunnel>());
  r = RunTask(bad->DialContext(Context::Background(), "tcp", "example.test:443"));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // type name after it depends on the compiler, so it is only searched for as a part of the text.
  EXPECT_EQ(r.err().Text().rfind("tunnel is invalid, must be proxydialer.Tunnel, but got: ", 0), 0u) << r.err().Text();
  EXPECT_NE(r.err().Text().find("PlainTunnel"), std::string::npos);
}

TEST(ProxyDialer, PacketPaths) {
  auto proxy = std::make_shared<FakeProxy>("p1");
  auto d = proxydialer::New(proxy, false);
  auto l = RunTask(d->ListenPacket(Context::Background(), "tcp", "", {}));
  EXPECT_EQ(l.err().Text(), "proxyDialer only support udp network, but got: tcp");

  constant::AddrPort to{Ip("192.0.2.9"), 5353};
  // The variant udp4 is accepted and recorded as plain UDP.
  l = RunTask(d->ListenPacket(Context::Background(), "udp4", "", to));
  ASSERT_FALSE(l.err());
  EXPECT_EQ(proxy->seen.back().NetWork, constant::NetWork::UDP);
  EXPECT_EQ(proxy->seen.back().DstIP, Ip("192.0.2.9"));
  EXPECT_EQ(proxy->seen.back().DstPort, 5353);

  // A UDP dial to a name lets the outbound resolve it, then reads and
  // writes like a stream towards that address.
  DialResult r = RunTask(d->DialContext(Context::Background(), "udp", "dns.test:53"));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value()->RemoteAddr().String(), "192.0.2.53:53");

  // The packet connection is opened before the name is resolved. When resolution fails, the dialer
  // has to close it and return that error as it is.
  auto failing = std::make_shared<FakeProxy>("p2", false);
  r = RunTask(proxydialer::New(failing, false)->DialContext(Context::Background(), "udp", "dns.test:53"));
  EXPECT_EQ(r.err().Text(), "no answer");
  EXPECT_TRUE(failing->packet->closed);

  // An address without a port cannot be split into host and port, so the dial fails.
  r = RunTask(d->DialContext(Context::Background(), "tcp", "no-port"));
  EXPECT_TRUE(r.err());
}

// What statistic dials hand to the statistics layer above.
struct TrackedDials {
  std::mutex mu;
  std::vector<std::string> streams, packets;
  // The hooks capture this object, so it must stay in place while they are installed. The
  // destructor sets empty hooks, which keeps later dials from reaching a destroyed object.
  TrackedDials() {
    proxydialer::SetStatisticHooks({[this](constant::ConnPtr c, constant::MetadataPtr m) -> constant::ConnPtr {
                                      std::lock_guard lk(mu);
                                      streams.push_back(m->RemoteAddress());
                                      // The hook returns the connection to carry on with; here it
                                      // is the same one, unchanged.
                                      return c;
                                    },
                                    [this](constant::PacketConnPtr c, constant::MetadataPtr m) -> constant::PacketConnPtr {
                                      std::lock_guard lk(mu);
                                      packets.push_back(m->RemoteAddress());
                                      return c;
                                    }});
  }
  ~TrackedDials() { proxydialer::SetStatisticHooks({}); }
};

TEST(ProxyDialer, OnlyStatisticDialsAreHandedToTheStatistics) {
  TrackedDials tracked;
  auto proxy = std::make_shared<FakeProxy>("p1");
  constant::AddrPort to{Ip("192.0.2.9"), 5353};
  // The first pass must leave both lists empty. The second adds one stream for the TCP dial and
  // two packet entries, for the UDP dial and for ListenPacket.
  for (bool statistic : {false, true}) {
    SCOPED_TRACE(statistic);
    auto d = proxydialer::New(proxy, statistic);
    ASSERT_FALSE(RunTask(d->DialContext(Context::Background(), "tcp", "example.test:443")).err());
    ASSERT_FALSE(RunTask(d->DialContext(Context::Background(), "udp", "dns.test:53")).err());
    ASSERT_FALSE(RunTask(d->ListenPacket(Context::Background(), "udp", "", to)).err());
  }
  EXPECT_EQ(tracked.streams, (std::vector<std::string>{"example.test:443"}));
  // The UDP dial is listed under the name it was given, dns.test:53, and not under the resolved
  // address.
  EXPECT_EQ(tracked.packets, (std::vector<std::string>{"dns.test:53", "192.0.2.9:5353"}));

  // A dial by name always counts.
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->proxies["p1"] = proxy;
  ASSERT_FALSE(RunTask(proxydialer::NewByName("p1", tunnel)->DialContext(Context::Background(), "tcp", "b.test:80")).err());
  EXPECT_EQ(tracked.streams.back(), "b.test:80");
  // A failed dial hands nothing on.
  auto failing = std::make_shared<FakeProxy>("p2", false);
  EXPECT_TRUE(RunTask(proxydialer::New(failing, true)->DialContext(Context::Background(), "udp", "dns.test:53")).err());
  // Still the two entries from the loop: the dial by name went to the streams, and the failed one
  // added nothing.
  EXPECT_EQ(tracked.packets.size(), 2u);
}

TEST(ProxyDialer, SlowDownDialerCountsFailures) {
  auto inner = std::make_shared<RecordingDialer>();
  inner->fail = true;
  auto slow = std::make_shared<proxydialer::SlowDownDialer>(inner, slowdown::New());
  for (int i = 0; i < 3; ++i) (void)RunTask(slow->DialContext(Context::Background(), "tcp", "a.test:1"));
  // Three failed dials in a row count as three. One success then sets the count back to zero
  // instead of lowering it by one.
  EXPECT_EQ(slow->Slowdown->errTimes.load(), 3);
  inner->fail = false;
  DialResult r = RunTask(slow->DialContext(Context::Background(), "tcp", "a.test:1"));
  EXPECT_FALSE(r.err());
  EXPECT_EQ(slow->Slowdown->errTimes.load(), 0);
  // All four dials reached the inner dialer, so the slowdown delays calls at most and does not
  // drop them.
  EXPECT_EQ(inner->calls.size(), 4u);
}

TEST(ProxyDialer, SingDialerAddressText) {
  auto inner = std::make_shared<RecordingDialer>();
  auto sing = proxydialer::NewSingDialer(inner);
  (void)RunTask(sing->DialContext(Context::Background(), "tcp", net::Addr::Tcp(Ip("2001:db8::1"), 443)));
  (void)RunTask(sing->DialContext(Context::Background(), "tcp", net::Addr::Fqdn("tcp", "example.test", 80)));
  (void)RunTask(sing->ListenPacket(Context::Background(), net::Addr::Udp(Ip("::ffff:192.0.2.1"), 53)));
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"tcp [2001:db8::1]:443", "tcp example.test:80",
                                                    "udp '' 192.0.2.1 53"}));
}

}  // namespace
}  // namespace ostrel
