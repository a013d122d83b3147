/*
 * Checks how a Tunnel relays UDP datagrams, from the worker queues through the NAT table and a
 * per-client sender to a proxy and back. The fixture builds a running tunnel around fake proxies;
 * Send wraps text in a TestPacket and hands it to HandleUDPPacket. Results come back through the
 * shared Client, which collects what WriteBack receives and counts Drop calls. Relaying runs on
 * other threads, so tests wait with WaitReplies or Eventually before they check. The last tests
 * drive PacketSenderImpl and the NAT table directly, without a relay.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/nat/table.hpp"
#include "core/kernel/tunnel/tests/fakes.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/kernel/tunnel/udp.hpp"

namespace ostrel::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::tunnel::testing;

// One client of a UDP inbound: the replies written back to it and the
// datagrams given back.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and kept in order of arrival. Each entry pairs the reply's bytes with the source
  // address that the tunnel reported for it.
  std::vector<std::pair<std::string, net::Addr>> replies;
  std::atomic<int> drops{0};

  // Waits until n replies have arrived since the test began, not n new ones, because replies is
  // never cleared. The predicate is tested before sleeping, so replies that came earlier count.
  // Returns false on timeout.
  bool WaitReplies(std::size_t n, std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait, [&] { return replies.size() >= n; });
  }
};

// A datagram whose fate can be observed. It shares ownership of the Client, so a packet still held
// by the tunnel can report to it at any later time.
class TestPacket final : public constant::UDPPacket {
 public:
  TestPacket(std::string data, net::Addr local, std::shared_ptr<Client> c)
      : data_(std::move(data)), local_(std::move(local)), c_(std::move(c)) {}
  // The span points into data_, so it is valid only while the packet lives.
  std::span<const std::byte> Data() const override {
    return {reinterpret_cast<const std::byte*>(data_.data()), data_.size()};
  }
  // Counts twice: on the packet, to tell which datagram was given back, and on the client, for
  // totals. A value of exactly 1 in dropped also rules out a double drop.
  void Drop() override {
    ++dropped;
    ++c_->drops;
  }
  net::Addr LocalAddr() const override { return local_; }
  // Copies the bytes, since b is only a view of the caller's buffer. There is no co_await while
  // the lock is held, so the mutex is never kept across a suspension.
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    std::lock_guard lk(c_->mu);
    c_->replies.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), addr);
    c_->cv.notify_all();
    co_return IoResult{b.size(), {}};
  }
  std::atomic<int> dropped{0};

 private:
  std::string data_;
  net::Addr local_;
  std::shared_ptr<Client> c_;
};

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::LogLevel::SILENT);
    Make(Options{&manager, 400ms, true});
  }
  // Flows end by themselves after the idle time; their trackers need the
  // manager until then.
  void TearDown() override { EXPECT_TRUE(WaitIdle(manager)); }

  // Replaces both the tunnel and the proxy, so hooks set earlier are gone and direct->listens
  // starts again at zero.
  void Make(Options o) {
    t = std::make_shared<Tunnel>(o);
    direct = std::make_shared<LoopbackProxy>("DIRECT");
    t->UpdateProxies(ProxyMap{{"DIRECT", direct}}, {});
    t->UpdateRules({Match("DIRECT")}, {}, {});
    t->OnRunning();
  }

  MetadataPtr Meta(const char* dst, std::uint16_t port, std::uint16_t srcPort = 50000) {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = Ip("127.0.0.1");
    m->SrcPort = srcPort;
    m->DstIP = Ip(dst);
    m->DstPort = port;
    return m;
  }

  // srcPort sets only the packet's local address. To use another port, pass the same one to Meta,
  // or the two will disagree.
  std::shared_ptr<TestPacket> Send(std::string data, MetadataPtr m, std::uint16_t srcPort = 50000) {
    auto p = std::make_shared<TestPacket>(std::move(data), net::Addr::Udp(Ip("127.0.0.1"), srcPort), client);
    t->HandleUDPPacket(p, std::move(m));
    return p;
  }

  std::size_t NatSize() { return std::static_pointer_cast<nat::Table>(t->NatTable())->Size(); }

  bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds wait = 5000ms) {
    auto end = Clock::now() + wait;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
  }

  // Declared before t so that it is destroyed after it: the tunnel's options hold a plain pointer
  // to this manager.
  statistic::Manager manager;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<LoopbackProxy> direct;
  std::shared_ptr<Client> client = std::make_shared<Client>();
};

TEST(UdpQueueCountTest, AtLeastFourQueues) {
  EXPECT_EQ(UdpQueueCount(1), 4u);
  EXPECT_EQ(UdpQueueCount(2), 4u);
  EXPECT_EQ(UdpQueueCount(16), 16u);
}

TEST_F(UdpTest, EchoThroughTheNatTableEndsWhenIdle) {
  UdpEchoServer echo;
  EXPECT_EQ(t->UdpQueues(), 0u) << "the queues come with the first datagram";
  Send("one", Meta("127.0.0.1", echo.Port()));
  ASSERT_TRUE(client->WaitReplies(1));
  EXPECT_GE(t->UdpQueues(), 4u);
  Send("two", Meta("127.0.0.1", echo.Port()));
  ASSERT_TRUE(client->WaitReplies(2));
  {
    // The scope must close before the next WaitReplies, which locks the same non-recursive mutex.
    std::lock_guard lk(client->mu);
    EXPECT_EQ(client->replies[0].first, "echo:one");
    EXPECT_EQ(client->replies[1].first, "echo:two");
    EXPECT_EQ(client->replies[0].second.IpAddr(), Ip("127.0.0.1"));
    EXPECT_EQ(client->replies[0].second.Port(), echo.Port());
  }
  EXPECT_EQ(direct->listens.load(), 1) << "one flow for one client";
  // This and the snapshot below must be read within the 400ms idle time, while the flow still
  // exists.
  EXPECT_EQ(NatSize(), 1u);
  auto snap = manager.Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  // Payload bytes only: "one" and "two" give 3 + 3 = 6 up, "echo:one" and "echo:two" give 8 + 8 =
  // 16 down.
  EXPECT_EQ(snap.Connections[0]->UploadTotal.load(), 6);
  EXPECT_EQ(snap.Connections[0]->DownloadTotal.load(), 16);
  EXPECT_EQ(client->drops.load(), 2) << "every datagram is given back once sent";

  // No traffic for the idle time: the flow ends and leaves the statistics.
  ASSERT_TRUE(Eventually([&] { return NatSize() == 0; }));
  EXPECT_TRUE(Eventually([&] { return manager.Snapshot().Connections.empty(); }));
  Send("three", Meta("127.0.0.1", echo.Port()));
  ASSERT_TRUE(client->WaitReplies(3));
  EXPECT_EQ(direct->listens.load(), 2) << "the next datagram starts a new flow";
}

TEST_F(UdpTest, FakeAddressesAreRestoredOnReplies) {
  UdpEchoServer echo;
  Hooks h;
  h.MappingEnabled = [] { return true; };
  h.FindHostByIP = [](const IPAddr& ip) -> std::optional<std::string> {
    if (ip == Ip("198.18.0.7")) return "echo.test";
    return std::nullopt;
  };
  // Compares the upper 16 bits, so any 198.18.x.x address counts as fake: 198 * 256 + 18 = 50706.
  h.IsFakeIP = [](const IPAddr& ip) { return ip.is_v4() && (ip.to_v4().to_uint() >> 16) == ((198u << 8) | 18u); };
  t->SetHooks(h);
  Send("fake", Meta("198.18.0.7", echo.Port()));
  ASSERT_TRUE(client->WaitReplies(1));
  std::lock_guard lk(client->mu);
  EXPECT_EQ(client->replies[0].first, "echo:fake");
  EXPECT_EQ(client->replies[0].second.IpAddr(), Ip("198.18.0.7")) << "the client sees the address it sent to";
  EXPECT_EQ(client->replies[0].second.Port(), echo.Port());
}

TEST_F(UdpTest, PacketsWithoutARecordOrPastTheGateAreDropped) {
  Hooks h;
  h.MappingEnabled = [] { return true; };
  // Every address counts as fake and FindHostByIP is not set, so no host can be found for the
  // destination and the packet is dropped.
  h.IsFakeIP = [](const IPAddr&) { return true; };
  t->SetHooks(h);
  auto lost = Send("x", Meta("198.18.0.9", 9));
  ASSERT_TRUE(Eventually([&] { return lost->dropped.load() == 1; }));
  Options o{&manager, 400ms, true};
  // Shortens the wait for a suspended tunnel, so the datagram is dropped after about 200ms instead
  // of being held.
  o.ApplyWait = 200ms;
  Make(o);
  t->OnSuspend();
  auto gated = Send("y", Meta("127.0.0.1", 9));
  ASSERT_TRUE(Eventually([&] { return gated->dropped.load() == 1; }));
  EXPECT_EQ(direct->listens.load(), 0);
  EXPECT_EQ(NatSize(), 0u);
}

// A datagram sent during an apply waits for it and is then relayed.
TEST_F(UdpTest, PacketsDuringAnApplyWaitForIt) {
  UdpEchoServer echo;
  // No ApplyWait is set here, so the default applies; it has to be longer than the 300ms sleep
  // below for the datagram to survive.
  t->OnSuspend();
  auto held = Send("held", Meta("127.0.0.1", echo.Port()));
  std::this_thread::sleep_for(300ms);  // proves that nothing is dropped or relayed meanwhile
  EXPECT_EQ(held->dropped.load(), 0) << "a suspended tunnel drops nothing";
  EXPECT_EQ(direct->listens.load(), 0) << "nor listens before the apply ends";
  t->OnRunning();
  ASSERT_TRUE(client->WaitReplies(1));
  {
    std::lock_guard lk(client->mu);
    EXPECT_EQ(client->replies[0].first, "echo:held");
  }
  EXPECT_EQ(direct->listens.load(), 1);
}

TEST_F(UdpTest, FailedDialRemovesTheFlow) {
  const Error unreachable = Error::New("network unreachable");
  auto failing = std::make_shared<FailingProxy>("DIRECT", unreachable);
  // Takes over the name DIRECT, so the rule set by Make now leads to the failing proxy.
  t->UpdateProxies(ProxyMap{{"DIRECT", failing}}, {});
  Hooks h;
  // Lists the dial error as one that ends the retries.
  h.StopRetryErrors = {unreachable};
  t->SetHooks(h);
  auto first = Send("a", Meta("127.0.0.1", 9));
  auto second = Send("b", Meta("127.0.0.1", 9));
  ASSERT_TRUE(Eventually([&] { return first->dropped.load() == 1 && second->dropped.load() == 1; }, 10000ms));
  EXPECT_TRUE(Eventually([&] { return NatSize() == 0; }));
  int dials = failing->dials.load();
  auto third = Send("c", Meta("127.0.0.1", 9));
  // A further dial shows that the failed flow left nothing behind that would swallow later
  // datagrams from this client.
  ASSERT_TRUE(Eventually([&] { return failing->dials.load() > dials; }));
  EXPECT_TRUE(client->replies.empty());
}

TEST_F(UdpTest, FullWorkerQueueDrops) {
  // With the last option false the queued packets stay where they are, so the queue can be filled
  // exactly. The packets share one source and destination and land in the same queue; spread over
  // several, the extra one would still fit.
  Make(Options{&manager, 400ms, false});
  std::vector<std::shared_ptr<TestPacket>> sent;
  for (std::size_t i = 0; i < kUdpQueueSize; ++i) sent.push_back(Send("p", Meta("127.0.0.1", 9)));
  EXPECT_EQ(client->drops.load(), 0);
  auto over = Send("over", Meta("127.0.0.1", 9));
  EXPECT_EQ(over->dropped.load(), 1) << "a queue holding 64 packets refuses the next at once";
  t.reset();
  // The refused packet plus the 64 released with the tunnel make 65.
  EXPECT_EQ(client->drops.load(), static_cast<int>(kUdpQueueSize) + 1) << "queued packets are given back";
}

TEST_F(UdpTest, SenderQueueHoldsAHundredTwentyEight) {
  auto s = std::make_shared<PacketSenderImpl>(t.get());
  std::vector<std::shared_ptr<TestPacket>> sent;
  // Nothing drains this sender, so of 129 packets the last is refused at once. Close then gives
  // back the 128 waiting, which brings the total to 129.
  for (std::size_t i = 0; i < kSenderQueueSize + 1; ++i) {
    auto p = std::make_shared<TestPacket>("p", net::Addr::Udp(Ip("127.0.0.1"), 1), client);
    sent.push_back(p);
    s->Send(constant::NewPacketAdapter(p, Meta("127.0.0.1", 9)));
  }
  EXPECT_EQ(client->drops.load(), 1);
  s->Close();
  EXPECT_EQ(client->drops.load(), static_cast<int>(kSenderQueueSize) + 1);
  auto late = std::make_shared<TestPacket>("late", net::Addr::Udp(Ip("127.0.0.1"), 1), client);
  s->Send(constant::NewPacketAdapter(late, Meta("127.0.0.1", 9)));
  EXPECT_EQ(late->dropped.load(), 1) << "a closed sender refuses";
}

TEST_F(UdpTest, MappingsKeepTheFirstAddress) {
  PacketSenderImpl s(t.get());
  auto origin = Meta("198.18.0.1", 53);
  auto target = Meta("10.0.0.1", 53);
  s.AddMapping(origin, target);
  s.AddMapping(origin, Meta("10.0.0.2", 53));
  EXPECT_EQ(s.RestoreReadFrom(Ip("10.0.0.1")), Ip("198.18.0.1"));
  EXPECT_EQ(s.RestoreReadFrom(Ip("10.0.0.2")), Ip("198.18.0.1"));
  EXPECT_EQ(s.RestoreReadFrom(Ip("10.0.0.3")), Ip("10.0.0.3")) << "no mapping: unchanged";
}

TEST(NatTableTest, GetOrCreateMakesOneSenderPerKey) {
  auto table = nat::New();
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  // Sized before use so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<constant::PacketSenderPtr> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      got[i] = table->GetOrCreate("client", [&]() -> constant::PacketSenderPtr {
                      ++made;
                      return std::make_shared<PacketSenderImpl>(nullptr);
                    }).first;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  // The factory would yield a null sender, but loaded being true shows that the existing entry was
  // found.
  auto [again, loaded] = table->GetOrCreate("client", [] { return constant::PacketSenderPtr(); });
  EXPECT_TRUE(loaded);
  bool visited = false;
  // No local connection was added under this key, so the callback must not run.
  table->RangeForLocalConn("client", [&](const std::string&, const constant::PacketConnPtr&) { return visited = true; });
  EXPECT_FALSE(visited);
  table->Delete("client");
  EXPECT_EQ(table->Size(), 0u);
}

}  // namespace
}  // namespace ostrel::tunnel
