#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>

#include "core/kernel/common/net/suspend.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/clock.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/transport/wireguard/bind.hpp"
#include "core/kernel/transport/wireguard/device.hpp"
#include "core/kernel/transport/wireguard/noise.hpp"
#include "testsupport/wait.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace wireguard_test {
namespace {

using namespace ostrel;
using namespace transport::wireguard;
using namespace std::chrono_literals;

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}
std::string Hex(const Key& k) { return Hex(k.data(), k.size()); }
Key FromHex(std::string_view h) {
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(WireGuardCrypto, PrimitivesMatchPublishedVectors) {
  // BLAKE2s-256 of "abc" (RFC 7693, appendix B).
  const std::string abc = "abc";
  EXPECT_EQ(Hex(Hash({{reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519 (RFC 7748, section 6.1).
  Key alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = Dh(alice, PublicOf(bob));
  ASSERT_FALSE(shared.err());
  EXPECT_EQ(Hex(shared.value()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_TRUE(Dh(alice, Key{}).err());
  // TAI64N: 2^62 + seconds, then nanoseconds.
  auto t = Tai64n(std::chrono::system_clock::time_point(std::chrono::seconds(1) + std::chrono::nanoseconds(5)));
  EXPECT_EQ(Hex(t.data(), t.size()), "400000000000000100000005");
}

TEST(WireGuardReplay, AcceptsEachCounterOnceInsideTheWindow) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {0, true},     {0, false},    {1, true},     {1, false},    {5, true},  {3, true},
      {3, false},    {4, true},     {2, true},     {2000, true},  {100, true},  // still inside
      {100, false},  {10000, true}, {2000, false}, {9999, true},  {9999, false},
      {7900, false},  // too old for the window
      {10001, true},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
}

// A network of in-memory binds: each has an address; datagrams go to the
// bind with the destination address. A hook may drop or record them.
struct Net {
  std::mutex mu;
  std::map<std::string, class MemBind*> binds;
  std::function<bool(const net::Addr& from, const net::Addr& to, const buf::Buffer&)> drop;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;  // to, bytes
};

class MemBind final : public Bind {
 public:
  MemBind(std::shared_ptr<Net> n, net::Addr a) : net_(std::move(n)), addr_(std::move(a)) {
    std::lock_guard lk(net_->mu);
    net_->binds[addr_.String()] = this;
  }
  ~MemBind() override { Close(); }

  void Move(net::Addr a) {
    std::lock_guard lk(net_->mu);
    net_->binds.erase(addr_.String());
    addr_ = std::move(a);
    net_->binds[addr_.String()] = this;
  }

  Task<errors::Result<Datagram>> Receive() override {
    using R = errors::Result<Datagram>;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          Datagram d = std::move(q_.front());
          q_.pop_front();
          co_return R(std::move(d), {});
        }
        if (closed_) co_return R(errors::NetClosed());
      }
      MemBind* self = this;
      co_await net::detail::Suspend<int>([self](std::function<void(int)> resume) {
        std::unique_lock lk(self->mu_);
        if (!self->q_.empty() || self->closed_) {
          lk.unlock();
          resume(0);
          return;
        }
        self->waiter_ = std::move(resume);
      });
    }
  }

  Task<Error> Send(buf::Buffer d, net::Addr to) override {
    Push(std::move(d), to);
    co_return Error{};
  }

  void Push(buf::Buffer d, const net::Addr& to) {
    MemBind* peer = nullptr;
    net::Addr from;
    {
      std::lock_guard lk(net_->mu);
      from = addr_;
      auto* p = reinterpret_cast<const std::uint8_t*>(d.Bytes().data());
      net_->sent.emplace_back(to.String(), std::vector<std::uint8_t>(p, p + d.Len()));
      if (net_->drop && net_->drop(from, to, d)) return;
      auto it = net_->binds.find(to.String());
      if (it == net_->binds.end()) return;
      peer = it->second;
      peer->Deliver(std::move(d), from);
    }
  }

  void Deliver(buf::Buffer d, net::Addr from) {
    std::function<void(int)> w;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      q_.push_back(Datagram{std::move(d), std::move(from)});
      w.swap(waiter_);
    }
    if (w) w(0);
  }

  void Close() override {
    std::function<void(int)> w;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      w.swap(waiter_);
    }
    {
      std::lock_guard lk(net_->mu);
      auto it = net_->binds.find(addr_.String());
      if (it != net_->binds.end() && it->second == this) net_->binds.erase(it);
    }
    if (w) w(0);
  }
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // The device has handled every datagram delivered here: its receive task
  // waits again, on an empty queue.
  bool Drained() const {
    std::lock_guard lk(mu_);
    return q_.empty() && waiter_ != nullptr;
  }

 private:
  std::shared_ptr<Net> net_;
  net::Addr addr_;
  mutable std::mutex mu_;
  std::deque<Datagram> q_;
  bool closed_ = false;
  std::function<void(int)> waiter_;
};

net::Addr Udp(const char* ip, std::uint16_t port) { return net::Addr::Udp(boost::asio::ip::make_address(ip), port); }

// A minimal IPv4 packet: what the device looks at is the header.
buf::Buffer Ip4(const char* src, const char* dst, const std::string& payload) {
  const std::size_t n = 20 + payload.size();
  buf::Buffer b = buf::NewSize(n);
  b.Extend(n);
  auto* p = reinterpret_cast<std::uint8_t*>(b.Bytes().data());
  std::memset(p, 0, 20);
  p[0] = 0x45, p[2] = static_cast<std::uint8_t>(n >> 8), p[3] = static_cast<std::uint8_t>(n), p[8] = 64, p[9] = 17;
  auto s = boost::asio::ip::make_address_v4(src).to_bytes(), d = boost::asio::ip::make_address_v4(dst).to_bytes();
  std::memcpy(p + 12, s.data(), 4), std::memcpy(p + 16, d.data(), 4);
  std::memcpy(p + 20, payload.data(), payload.size());
  return b;
}

// The same for IPv6: a 40-byte header, no extension headers.
buf::Buffer Ip6(const char* src, const char* dst, const std::string& payload) {
  const std::size_t n = 40 + payload.size();
  buf::Buffer b = buf::NewSize(n);
  b.Extend(n);
  auto* p = reinterpret_cast<std::uint8_t*>(b.Bytes().data());
  std::memset(p, 0, 40);
  p[0] = 0x60, p[4] = static_cast<std::uint8_t>(payload.size() >> 8), p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = 17, p[7] = 64;
  auto s = boost::asio::ip::make_address_v6(src).to_bytes(), d = boost::asio::ip::make_address_v6(dst).to_bytes();
  std::memcpy(p + 8, s.data(), 16), std::memcpy(p + 24, d.data(), 16);
  std::memcpy(p + 40, payload.data(), payload.size());
  return b;
}

// One of our devices with what it delivered.
struct Side {
  std::shared_ptr<MemBind> bind;
  std::shared_ptr<Device> dev;
  Key priv;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // payloads after the IPv4 header
  std::vector<std::string> logged;

  Side(std::shared_ptr<Net> n, net::Addr a, bool amnezia) : priv(GeneratePrivate()) {
    bind = std::make_shared<MemBind>(std::move(n), std::move(a));
    dev = std::make_shared<Device>(
        bind,
        [this](buf::Buffer p) {
          std::lock_guard lk(mu);
          got.emplace_back(p.String().substr((p.Bytes()[0] >> 4) == std::byte{6} ? 40 : 20));
          cv.notify_all();
        },
        [this](bool, const std::string& m) {
          std::lock_guard lk(mu);
          logged.push_back(m);
        },
        amnezia);
  }
  ~Side() { dev->Close(); }
  bool WaitFor(std::size_t count, Duration limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= count; });
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  bool Logged(const std::string& part) {
    std::lock_guard lk(mu);
    for (const auto& m : logged)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

// Shortened timers for one test.
struct TimingGuard {
  Timing saved = TimingForTests();
  explicit TimingGuard(const std::function<void(Timing&)>& f) { f(TimingForTests()); }
  ~TimingGuard() { TimingForTests() = saved; }
};

struct PairOptions {
  bool psk = false;
  bool wrongKey = false;
  std::string extraA, extraB;  // device lines (AmneziaWG)
  std::string peerA;           // more peer lines on a's side
  bool amnezia = false;
};

// a (10.0.0.1 at 127.0.0.1:1000) knows b's endpoint; b (10.0.0.2 at :2000)
// learns a's from its handshake.
struct Pair {
  std::shared_ptr<Net> net = std::make_shared<Net>();
  std::unique_ptr<Side> a, b;
  explicit Pair(const PairOptions& o = {}) {
    a = std::make_unique<Side>(net, Udp("127.0.0.1", 1000), o.amnezia);
    b = std::make_unique<Side>(net, Udp("127.0.0.1", 2000), o.amnezia);
    Key psk = GeneratePrivate();
    Key bPub = o.wrongKey ? PublicOf(GeneratePrivate()) : PublicOf(b->priv);
    std::string pskLine = o.psk ? "preshared_key=" + Hex(psk) + "\n" : "";
    EXPECT_FALSE(a->dev->IpcSet(o.extraA + "private_key=" + Hex(a->priv) + "\npublic_key=" + Hex(bPub) + "\n" +
                                pskLine + "endpoint=127.0.0.1:2000\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" + o.peerA));
    EXPECT_FALSE(b->dev->IpcSet(o.extraB + "private_key=" + Hex(b->priv) + "\npublic_key=" + Hex(PublicOf(a->priv)) +
                                "\n" + pskLine + "allowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n"));
    EXPECT_FALSE(a->dev->Up());
    EXPECT_FALSE(b->dev->Up());
  }
  std::size_t SentOfType(std::uint32_t type, std::size_t offset = 0) {
    std::lock_guard lk(net->mu);
    std::size_t n = 0;
    for (const auto& [to, d] : net->sent)
      if (d.size() >= offset + 4 && Le32(d.data() + offset) == type) ++n;
    return n;
  }
};

TEST(WireGuardDevice, HandshakeThenDataBothWays) {
  for (bool psk : {false, true}) {
    SCOPED_TRACE(psk ? "with psk" : "no psk");
    Pair p({.psk = psk, .wrongKey = false, .extraA = "", .extraB = "", .peerA = "", .amnezia = false});
    p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "hello"));
    ASSERT_TRUE(p.b->WaitFor(1));
    EXPECT_EQ(p.b->got[0], "hello");
    p.b->dev->Send(Ip4("10.0.0.2", "10.0.0.1", "back"));
    ASSERT_TRUE(p.a->WaitFor(1));
    EXPECT_EQ(p.a->got[0], "back");
    p.a->dev->Send(Ip6("fd00::1", "fd00::2", "over v6"));
    ASSERT_TRUE(p.b->WaitFor(2));
    EXPECT_EQ(p.b->got[1], "over v6");
    // One handshake each side; b learnt a's endpoint from it.
    auto pa = p.a->dev->Peers(), pb = p.b->dev->Peers();
    ASSERT_EQ(pa.size(), 1u);
    ASSERT_EQ(pb.size(), 1u);
    EXPECT_EQ(pa[0].handshakes, 1u);
    EXPECT_EQ(pb[0].handshakes, 1u);
    EXPECT_EQ(pb[0].endpoint.String(), "127.0.0.1:1000");
    // Transport messages are padded to 16 bytes.
    std::lock_guard lk(p.net->mu);
    for (const auto& [to, d] : p.net->sent) {
      if (Le32(d.data()) == kTypeTransport) {
        EXPECT_EQ((d.size() - kMinTransportSize) % 16, 0u);
      }
    }
  }
}

TEST(WireGuardDevice, RefusesWhatItShouldNotDeliver) {
  Pair p;
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "one"));
  ASSERT_TRUE(p.b->WaitFor(1));
  // A replayed datagram, a tampered one, and a packet from an address
  // outside a's allowed IPs on b's side are all dropped.
  std::vector<std::uint8_t> last;
  {
    std::lock_guard lk(p.net->mu);
    for (const auto& [to, d] : p.net->sent)
      if (to == "127.0.0.1:2000" && Le32(d.data()) == kTypeTransport && d.size() > kMinTransportSize) last = d;
  }
  ASSERT_FALSE(last.empty());
  auto inject = [&](std::vector<std::uint8_t> d) {
    buf::Buffer b = buf::NewSize(d.size());
    b.Extend(d.size());
    std::memcpy(b.Bytes().data(), d.data(), d.size());
    p.b->dev->Receive(std::move(b), Udp("127.0.0.1", 1000));
  };
  inject(last);
  auto tampered = last;
  tampered.back() ^= 1;
  inject(tampered);
  p.a->dev->Send(Ip4("10.9.9.9", "10.0.0.2", "spoofed"));
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "two"));
  ASSERT_TRUE(p.b->WaitFor(2));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(p.b->mu);
  EXPECT_EQ(p.b->got, (std::vector<std::string>{"one", "two"}));
}

TEST(WireGuardDevice, AWrongKeyNeverCompletesAndGivesUp) {
  // The protocol's own timers, reached by moving the clock.
  TimingGuard t([](Timing& x) { x.tick = 10ms; });
  const Timing timing = TimingForTests();
  rt::testing::DrivenClock clock;
  Pair p({.psk = false, .wrongKey = true, .extraA = "", .extraB = "", .peerA = "", .amnezia = false});
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "lost"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p.SentOfType(kTypeInitiation) == 1; }));
  // A rekey timeout and its jitter (at most a fifteenth of it) bring one more
  // initiation, until the attempt time is spent.
  const Duration step = timing.rekeyTimeout + timing.rekeyTimeout / 15 + 1ms;
  Duration moved{};
  std::size_t tries = 1;
  while (moved < timing.rekeyAttemptTime) {
    clock.Advance(step);
    moved += step;
    const bool last = moved >= timing.rekeyAttemptTime;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return last ? p.a->Logged("giving up") : p.SentOfType(kTypeInitiation) == tries + 1;
    })) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(moved).count() << " ms";
    if (!last) ++tries;
  }
  EXPECT_EQ(p.SentOfType(kTypeInitiation), tries);
  EXPECT_GE(tries, 3u);
  EXPECT_EQ(p.b->Count(), 0u);
  EXPECT_EQ(p.a->dev->Peers()[0].handshakes, 0u);
  EXPECT_FALSE(p.a->dev->Peers()[0].hasSession);
  // Given up: later timeouts start nothing. The pause proves that nothing
  // happens; it lets the timer task look a few times.
  clock.Advance(10 * step);
  std::this_thread::sleep_for(5 * timing.tick);
  EXPECT_EQ(p.SentOfType(kTypeInitiation), tries);
  EXPECT_EQ(p.SentOfType(kTypeResponse), 0u);
}

TEST(WireGuardDevice, UnderLoadTheInitiatorMustShowACookie) {
  TimingGuard t([](Timing& x) {
    x.rekeyTimeout = 100ms;
    x.tick = 10ms;
  });
  Pair p;
  p.b->dev->SetUnderLoadForTests(true);
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "cookie"));
  ASSERT_TRUE(p.b->WaitFor(1));
  // The first initiation got a cookie; a later one carried MAC2.
  EXPECT_EQ(p.SentOfType(kTypeCookie), 1u);
  EXPECT_GE(p.SentOfType(kTypeInitiation), 2u);
  EXPECT_EQ(p.b->got[0], "cookie");
}

TEST(WireGuardDevice, RekeysAfterTheTimerAndKeepsCarrying) {
  // Keep-alives wait an hour, so only the key's age starts a handshake.
  TimingGuard t([](Timing& x) {
    x.keepaliveTimeout = std::chrono::hours(1);
    x.tick = 10ms;
  });
  const Timing timing = TimingForTests();
  rt::testing::DrivenClock clock;
  Pair p;
  for (std::uint64_t i = 0; i < 4; ++i) {
    p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "m" + std::to_string(i)));
    ASSERT_TRUE(p.b->WaitFor(i + 1));
    // A packet on a key older than the rekey time starts a new handshake.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p.a->dev->Peers()[0].handshakes == i + 1; })) << i;
    clock.Advance(timing.rekeyAfterTime + 1s);
  }
  EXPECT_EQ(p.b->dev->Peers()[0].handshakes, 4u);
}

TEST(WireGuardDevice, ASessionPastItsLimitsIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(Timing&)> timing;
    Duration pause;  // the clock moves this much between sends
  };
  const std::vector<Case> cases = {
      // Too old to send with: the packet waits for a new handshake (the
      // rekey time is out of reach, so it is the reject time that counts).
      {"reject after time", [](Timing& x) { x.rekeyAfterTime = std::chrono::hours(1); },
       Timing{}.rejectAfterTime + 1s},
      // Enough messages on one key: the initiator rekeys while sending (a
      // rekey timeout after its last initiation).
      {"rekey after messages", [](Timing& x) { x.rekeyAfterMessages = 3; }, Timing{}.rekeyTimeout + 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keep-alives wait an hour, so only the limit under test starts a handshake.
    TimingGuard t([&](Timing& x) {
      x.tick = 10ms;
      x.keepaliveTimeout = std::chrono::hours(1);
      c.timing(x);
    });
    rt::testing::DrivenClock clock;
    Pair p;
    for (std::size_t i = 0; i < 6; ++i) {
      p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "n" + std::to_string(i)));
      ASSERT_TRUE(p.b->WaitFor(i + 1)) << i;
      clock.Advance(c.pause);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return p.a->dev->Peers()[0].handshakes >= 2u; }))
        << p.a->dev->Peers()[0].handshakes;
  }
}

TEST(WireGuardDevice, BothSidesStartingAtOnceKeepEachOthersSessions) {
  Pair p;
  ASSERT_FALSE(p.b->dev->IpcSet("public_key=" + Hex(PublicOf(p.a->priv)) + "\nendpoint=127.0.0.1:1000\n"));
  // Two handshakes cross; each side then sends on the session it started,
  // which the other side answered.
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "a0"));
  p.b->dev->Send(Ip4("10.0.0.2", "10.0.0.1", "b0"));
  ASSERT_TRUE(p.a->WaitFor(1));
  ASSERT_TRUE(p.b->WaitFor(1));
  for (int i = 1; i <= 5; ++i) {
    p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "a" + std::to_string(i)));
    p.b->dev->Send(Ip4("10.0.0.2", "10.0.0.1", "b" + std::to_string(i)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(p.a->WaitFor(6, 2s));
  EXPECT_TRUE(p.b->WaitFor(6, 2s));
}

TEST(WireGuardDevice, FollowsAPeerThatRoams) {
  Pair p;
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "from 1000"));
  ASSERT_TRUE(p.b->WaitFor(1));
  p.a->bind->Move(Udp("127.0.0.1", 1500));
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "from 1500"));
  ASSERT_TRUE(p.b->WaitFor(2));
  EXPECT_EQ(p.b->dev->Peers()[0].endpoint.String(), "127.0.0.1:1500");
  p.b->dev->Send(Ip4("10.0.0.2", "10.0.0.1", "reply"));
  ASSERT_TRUE(p.a->WaitFor(1));
}

TEST(WireGuardDevice, PersistentKeepaliveAndPassiveKeepalive) {
  TimingGuard t([](Timing& x) {
    x.keepaliveTimeout = 100ms;
    x.tick = 10ms;
  });
  Pair p({.psk = false, .wrongKey = false, .extraA = "", .extraB = "", .peerA = "persistent_keepalive_interval=1\n",
          .amnezia = false});
  // With nothing to send, a's keep-alive alone brings the session up.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p.a->dev->Peers()[0].hasSession; }, 1300ms));
  // b answers data it got with a keep-alive of its own.
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "x"));
  ASSERT_TRUE(p.b->WaitFor(1));
  auto keepalivesFromB = [&] {
    std::lock_guard lk(p.net->mu);
    std::size_t n = 0;
    for (const auto& [to, d] : p.net->sent)
      if (to == "127.0.0.1:1000" && d.size() == kMinTransportSize) ++n;
    return n;
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return keepalivesFromB() >= 1u; }, 300ms));
}

TEST(WireGuardDevice, ConfigurationTextErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string k = std::string(64, 'a');
  const std::vector<Case> cases = {
      {"private_key=" + k + "\n", ""},
      // Secrets are not repeated in the message.
      {"private_key=" + k.substr(2) + "\n", "ipc: invalid private key: private_key"},
      {"public_key=" + k + "\npreshared_key=00\n", "ipc: invalid preshared key: preshared_key"},
      {"public_key=zz" + k.substr(2) + "\n", "ipc: invalid public key: public_key=zz" + k.substr(2)},
      {"public_key=" + k + "\nendpoint=nowhere\n", "ipc: invalid endpoint: endpoint=nowhere"},
      {"public_key=" + k + "\nallowed_ip=10.0.0.0/33\n", "ipc: invalid allowed ip: allowed_ip=10.0.0.0/33"},
      {"public_key=" + k + "\nendpoint=[fd00::1%1]:51820\nallowed_ip=::/0\npersistent_keepalive_interval=25\n", ""},
      {"jc=3\n", "ipc: unknown key: jc=3"},
      {"bogus\n", "ipc: line without a value: bogus"},
  };
  for (const auto& c : cases) {
    Device d(nullptr, [](buf::Buffer) {}, [](bool, const std::string&) {}, false);
    Error e = d.IpcSet(c.text);
    EXPECT_EQ(e ? e.Text() : "", c.error) << c.text;
  }
  // update_only leaves an unknown peer out and changes a known one.
  Device d(nullptr, [](buf::Buffer) {}, [](bool, const std::string&) {}, false);
  ASSERT_FALSE(d.IpcSet("public_key=" + k + "\nupdate_only=true\nendpoint=127.0.0.1:1\n"));
  EXPECT_EQ(d.Peers().size(), 0u);
  ASSERT_FALSE(d.IpcSet("public_key=" + k + "\nendpoint=127.0.0.1:1\n"));
  ASSERT_FALSE(d.IpcSet("public_key=" + k + "\nupdate_only=true\nendpoint=127.0.0.1:2\n"));
  ASSERT_EQ(d.Peers().size(), 1u);
  EXPECT_EQ(d.Peers()[0].endpoint.String(), "127.0.0.1:2");
}

TEST(WireGuardAmnezia, JunkPaddingAndHeaderValuesBetweenTwoOfOurDevices) {
  const std::string awg = "jc=3\njmin=20\njmax=40\ns1=15\ns2=7\nh1=1020325451\nh2=3288052141\nh3=1766607858\nh4=2528465083\n";
  Pair p({.psk = true, .wrongKey = false, .extraA = awg, .extraB = awg, .peerA = "", .amnezia = true});
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "obfuscated"));
  ASSERT_TRUE(p.b->WaitFor(1));
  EXPECT_EQ(p.b->got[0], "obfuscated");
  p.b->dev->Send(Ip4("10.0.0.2", "10.0.0.1", "and back"));
  ASSERT_TRUE(p.a->WaitFor(1));
  std::lock_guard lk(p.net->mu);
  std::size_t junk = 0, init = 0, resp = 0, data = 0;
  for (const auto& [to, d] : p.net->sent) {
    // No datagram carries WireGuard's own type values.
    ASSERT_GE(d.size(), 4u);
    EXPECT_GT(Le32(d.data()), 4u);
    if (d.size() == 15 + kInitiationSize && Le32(d.data() + 15) == 1020325451u) ++init;
    else if (d.size() == 7 + kResponseSize && Le32(d.data() + 7) == 3288052141u) ++resp;
    else if (Le32(d.data()) == 2528465083u) ++data;
    else if (d.size() >= 20 && d.size() <= 40) ++junk;
    else ADD_FAILURE() << "unexpected datagram of " << d.size() << " bytes";
  }
  EXPECT_EQ(init, 1u);
  EXPECT_EQ(resp, 1u);
  EXPECT_EQ(junk, 3u);  // before the one initiation
  EXPECT_GE(data, 2u);
}

TEST(WireGuardAmnezia, DevicesThatDisagreeNeverShakeHands) {
  rt::testing::DrivenClock clock;
  const Timing timing = TimingForTests();
  struct Case {
    std::string a, b;
    bool shakeHands = false;  // the handshake's keys agree, only the data differs
  };
  const std::vector<Case> cases = {
      {"s1=15\n", "s1=16\n"},
      {"h1=100\nh2=200\nh3=300\nh4=400\n", "h1=100\nh2=201\nh3=300\nh4=400\n"},
      {"h1=100-199\nh2=200-299\nh3=300-399\nh4=400-499\n", "h1=1000-1099\nh2=200-299\nh3=300-399\nh4=400-499\n"},
      {"s2=10\n", "s2=11\n"},
      {"s4=8\n", "s4=9\n", true},
      {"h1=100\nh2=200\nh3=300\nh4=400-499\n", "h1=100\nh2=200\nh3=300\nh4=500-599\n", true},
  };
  for (const auto& c : cases) {
    Pair p({.psk = false, .wrongKey = false, .extraA = c.a, .extraB = c.b, .peerA = "", .amnezia = true});
    // Datagrams a sent b; with data, only those not of an initiation's size
    // (the cases whose handshake succeeds leave initiations unpadded).
    const auto toB = [&](bool data) {
      std::lock_guard lk(p.net->mu);
      return static_cast<std::size_t>(std::count_if(p.net->sent.begin(), p.net->sent.end(), [&](const auto& d) {
        return d.first == "127.0.0.1:2000" && (!data || d.second.size() != kInitiationSize);
      }));
    };
    p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "x"));
    if (c.shakeHands) {
      // The data follows the handshake, and b cannot read it.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return p.a->dev->Peers()[0].handshakes == 1 && toB(true) > 0; }))
          << c.b;
    } else {
      // A few rekey timeouts pass on the clock: a tries again each time,
      // and no handshake completes.
      ASSERT_TRUE(ostrel::testing::AdvanceUntil(
          clock, [&] { return toB(false) >= 3; }, timing.rekeyTimeout + timing.rekeyTimeout / 15 + 1ms, 10))
          << c.b;
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p.b->bind->Drained(); })) << c.b;
    EXPECT_EQ(p.b->Count(), 0u) << c.b;
    EXPECT_EQ(p.a->dev->Peers()[0].handshakes, c.shakeHands ? 1u : 0u) << c.b;
  }
  // A plain device refuses AmneziaWG keys, and an AmneziaWG device the keys
  // of later AmneziaWG versions it does not speak.
  Device plain(nullptr, [](buf::Buffer) {}, [](bool, const std::string&) {}, false);
  EXPECT_EQ(plain.IpcSet("s1=15\n").Text(), "ipc: unknown key: s1=15");
  EXPECT_EQ(plain.IpcSet("i1=<b 0xf6ab3267fa>\n").Text(), "ipc: unknown key: i1=<b 0xf6ab3267fa>");
  Device amnezia(nullptr, [](buf::Buffer) {}, [](bool, const std::string&) {}, true);
  EXPECT_EQ(amnezia.IpcSet("header_protection_key=00\n").Text(),
            "ipc: not supported by this AmneziaWG device: header_protection_key=00");
  // The current dialect knows no j keys after the device section either.
  EXPECT_EQ(amnezia.IpcSet("public_key=" + std::string(64, 'a') + "\nj1=<b 0x01>\n").Text(),
            "ipc: unknown key: j1=<b 0x01>");
}

std::string HexOf(const std::vector<std::uint8_t>& v) { return Hex(v.data(), v.size()); }

TEST(WireGuardAmnezia, TemplatesGiveTheirBytesOrTheDialectsError) {
  struct Case {
    awg::Dialect d;
    std::string text;
    std::string bytes;  // hex; "?" a random byte, "#" a digit (30-39)
    std::string error;
  };
  using awg::Dialect;
  const std::vector<Case> cases = {
      {Dialect::V2, "<b 0xf6ab3267fa>", "f6ab3267fa", ""},
      {Dialect::V15, "<b 0xf6ab3267fa>", "f6ab3267fa", ""},
      {Dialect::V15, "<b 0xfab3267fa>", "0fab3267fa", ""},
      {Dialect::V2, "<b 0xfab3267fa>", "", "failed to build <b>: odd amount of symbols"},
      {Dialect::V2, "<b 0x12345q>", "", "failed to build <b>: invalid hex"},
      {Dialect::V15, "<b 0x12345q>", "", "not correct hex"},
      {Dialect::V2, "<b c0ff>", "c0ff", ""},  // the prefix is optional
      {Dialect::V2, "<b 0Xc0ff>", "", "failed to build <b>: invalid hex"},
      {Dialect::V2, "<b 0x>", "", "failed to build <b>: empty argument"},
      {Dialect::V15, "<b c0ff>", "", "not correct hex"},
      // At 1700000000: the current dialect's time is four bytes, the older one's eight.
      {Dialect::V2, "<b 0xc0ff><t><rd 3><dz 2>", "c0ff6553f100###0000", ""},
      {Dialect::V15, "<b 0xc0ff><t>", "c0ff000000006553f100", ""},
      {Dialect::V2, "text outside <b 0x01> is ignored <t 99> <t>", "016553f1006553f100", ""},
      {Dialect::V15, "<b 0xf6ab3267fa><c><b 0xf6ab><t><r 10><wt 10>",
       "f6ab3267fa000000000000002af6ab000000006553f100??????????", ""},
      {Dialect::V2, "<r 3><d><ds>", "???", ""},
      {Dialect::V2, "<c>", "", "unknown tag <c>"},
      {Dialect::V2, "<wt 10>", "", "unknown tag <wt>"},
      {Dialect::V2, "<x><>", "", "unknown tag <x>; empty tag"},
      {Dialect::V2, "<b 0x01", "", "missing enclosing >"},
      {Dialect::V2, "<r x>", "", "failed to build <r>: invalid number"},
      {Dialect::V2, "<r -1>", "", "failed to build <r>: negative length"},
      {Dialect::V2, "<r 60000><rc 6000>", "", "failed to build <rc>: packet too large"},
      {Dialect::V15, "<b 0xf6ab3267fa><c>>", "", "ill formated input"},
      {Dialect::V15, "<<b 0xf6ab3267fa><c>", "", "empty tag in input"},
      {Dialect::V15, "<><b 0xf6ab3267fa>", "", "empty tag in input"},
      {Dialect::V15, "<q 0xf6ab3267fa>", "", "invalid tag"},
      {Dialect::V15, "<rc 4>", "", "invalid tag"},
      {Dialect::V15, "<r5>", "", "invalid tag"},
      {Dialect::V15, "<c><c>", "", "<c> is not unique"},
      {Dialect::V15, "<t><t>", "", "<t> is not unique"},
      {Dialect::V15, "<t 1>", "", "<t> takes no argument"},
      {Dialect::V15, "<r 1001>", "", "<r> takes a number from 0 to 1000"},
      {Dialect::V15, "<wt 5001>", "", "<wt> takes a number from 0 to 5000"},
      {Dialect::V15, "no tag", "", "empty input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = awg::ParseTemplate(c.text, c.d);
    if (!c.error.empty()) {
      EXPECT_EQ(t.err() ? t.err().Text() : "accepted", c.error);
      continue;
    }
    ASSERT_FALSE(t.err()) << t.err().Text();
    const std::string got = HexOf(t.value().Build(1700000000, 42));
    ASSERT_EQ(got.size(), c.bytes.size() + std::count(c.bytes.begin(), c.bytes.end(), '?') +
                              std::count(c.bytes.begin(), c.bytes.end(), '#')) << got;
    for (std::size_t i = 0, j = 0; i < c.bytes.size(); ++i, j += 2) {
      if (c.bytes[i] == '?') continue;
      if (c.bytes[i] == '#') {
        EXPECT_EQ(got[j], '3') << got;
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(got[j + 1]))) << got;
        continue;
      }
      EXPECT_EQ(got.substr(j, 2), c.bytes.substr(i, 2)) << got;
      ++i;
    }
  }
  EXPECT_EQ(awg::ParseTemplate("<b 0xf6ab3267fa><c><b 0xf6ab><t><r 10><wt 10>", awg::Dialect::V15).value().waitMs, 10);
}

// Two of our devices with the same obfuscation, and what went over the wire.
struct AmneziaPair {
  Pair p;
  explicit AmneziaPair(const std::string& awg)
      : p({.psk = false, .wrongKey = false, .extraA = awg, .extraB = awg, .peerA = "", .amnezia = true}) {}
  std::vector<std::vector<std::uint8_t>> Sent() {
    std::lock_guard lk(p.net->mu);
    std::vector<std::vector<std::uint8_t>> v;
    for (const auto& [to, d] : p.net->sent) v.push_back(d);
    return v;
  }
};

TEST(WireGuardAmnezia, HeaderValueAndPaddingOfTheInitiation) {
  AmneziaPair ap("h1=123456789\ns1=3\n");
  ap.p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "x"));
  ASSERT_TRUE(ap.p.b->WaitFor(1));
  const auto init = ap.Sent().front();
  ASSERT_EQ(init.size(), 151u);
  EXPECT_EQ(Hex(init.data() + 3, 4), "15cd5b07");
  // MAC1 covers the 116 bytes from the header value on, not the padding.
  Identity b;
  b.SetPrivate(ap.p.b->priv);
  EXPECT_TRUE(CheckMac1(b.mac1Key, init.data() + 3, kInitiationSize));
}

TEST(WireGuardAmnezia, RangesPaddingAndSignaturesOfTheCurrentDialect) {
  TimingGuard t([](Timing& x) { x.keepaliveTimeout = 50ms, x.tick = 10ms; });
  const std::string awg =
      "jc=2\njmin=10\njmax=12\ns1=5\ns2=6\ns3=7\ns4=9\nh1=100000-199999\nh2=200000-299999\nh3=300000-399999\n"
      "h4=400000-499999\ni2=<b 0xc0ffee><r 4>\ni1=<b 0x11>\n";
  AmneziaPair ap(awg);
  for (int i = 0; i < 4; ++i) ap.p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "to b " + std::to_string(i)));
  ASSERT_TRUE(ap.p.b->WaitFor(4));
  ap.p.b->dev->Send(Ip4("10.0.0.2", "10.0.0.1", "to a"));
  ASSERT_TRUE(ap.p.a->WaitFor(1));
  EXPECT_EQ(ap.p.a->got[0], "to a");
  // b answers data with a keepalive after the keepalive timeout.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& d : ap.Sent())
          if (d.size() == 9 + 32) return true;
        return false;
      },
      2s));
  auto sent = ap.Sent();
  // The burst: i1, i2, two junk packets, the initiation; then the response.
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(HexOf(sent[0]), "11");
  EXPECT_EQ(HexOf(sent[1]).substr(0, 6), "c0ffee");
  EXPECT_EQ(sent[1].size(), 7u);
  for (int i : {2, 3}) EXPECT_TRUE(sent[i].size() >= 10u && sent[i].size() <= 12u) << sent[i].size();
  ASSERT_EQ(sent[4].size(), 5 + kInitiationSize);
  EXPECT_TRUE(Le32(sent[4].data() + 5) >= 100000u && Le32(sent[4].data() + 5) <= 199999u);
  ASSERT_EQ(sent[5].size(), 6 + kResponseSize);
  EXPECT_TRUE(Le32(sent[5].data() + 6) >= 200000u && Le32(sent[5].data() + 6) <= 299999u);
  std::set<std::uint32_t> h4;
  for (std::size_t i = 6; i < sent.size(); ++i) {
    ASSERT_GE(sent[i].size(), 9 + kMinTransportSize);
    const std::uint32_t h = Le32(sent[i].data() + 9);
    EXPECT_TRUE(h >= 400000u && h <= 499999u) << h;
    h4.insert(h);
  }
  EXPECT_GT(h4.size(), 1u);  // a fresh draw for every packet
}

TEST(WireGuardAmnezia, CookieRepliesArePaddedAndTakeTheirHeader) {
  TimingGuard t([](Timing& x) {
    x.rekeyTimeout = 100ms;
    x.tick = 10ms;
  });
  AmneziaPair ap("s3=11\nh1=11\nh2=22\nh3=33-44\nh4=55\n");
  ap.p.b->dev->SetUnderLoadForTests(true);
  ap.p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "cookie"));
  ASSERT_TRUE(ap.p.b->WaitFor(1));
  std::size_t cookies = 0;
  for (const auto& d : ap.Sent())
    if (d.size() == 11 + kCookieSize && Le32(d.data() + 11) >= 33u && Le32(d.data() + 11) <= 44u) ++cookies;
  EXPECT_EQ(cookies, 1u);
}

TEST(WireGuardAmnezia, TheOlderDialectSendsJPacketsUntilItimeHasPassed) {
  TimingGuard t([](Timing& x) {
    x.rekeyTimeout = 60ms;
    x.tick = 10ms;
  });
  struct Case {
    std::string itime;
    std::vector<std::string> firstOfBursts;  // the first packet of each of three bursts
  };
  const std::vector<Case> cases = {
      {"itime=3600\n", {"aa01", "bb02", "bb02"}},
      {"", {"aa01", "aa01", "aa01"}},  // no itime: the I packets every time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.itime);
    // The peer does not know a's key: a retries its initiation.
    Pair p({.psk = false, .wrongKey = true, .extraA = "i1=<b 0xaa01>\nj1=<b 0xbb02>\njc=1\njmin=20\njmax=20\n" + c.itime,
            .extraB = "", .peerA = "", .amnezia = true});
    p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "x"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p.SentOfType(kTypeInitiation) >= 3; }, 3s));
    std::lock_guard lk(p.net->mu);
    std::vector<std::string> firsts;
    for (std::size_t i = 0; i + 2 < p.net->sent.size() && firsts.size() < 3; i += 3) {
      firsts.push_back(HexOf(p.net->sent[i].second));
      EXPECT_EQ(p.net->sent[i + 1].second.size(), 20u);  // jmin = jmax: exactly that size
      EXPECT_EQ(p.net->sent[i + 2].second.size(), kInitiationSize);
    }
    EXPECT_EQ(firsts, c.firstOfBursts);
  }
}

TEST(WireGuardAmnezia, TheOlderDialectBetweenTwoOfOurDevices) {
  // A burst held back by <wt>, and a counter in it.
  const std::string awg = "jc=1\njmin=5\njmax=9\ns1=4\ns2=3\ns3=2\ns4=1\nh1=5\nh2=6\nh3=7\nh4=8\n"
                          "i1=<b 0x01><c><wt 20>\nj1=<t>\nitime=60\n";
  AmneziaPair ap(awg);
  ap.p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "older"));
  ASSERT_TRUE(ap.p.b->WaitFor(1));
  EXPECT_EQ(ap.p.b->got[0], "older");
  auto sent = ap.Sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0].size(), 9u);
  EXPECT_EQ(sent[0][0], 1);
  EXPECT_TRUE(sent[1].size() >= 5u && sent[1].size() <= 8u) << sent[1].size();  // the top size is never sent
  EXPECT_EQ(sent[2].size(), 4 + kInitiationSize);
  EXPECT_EQ(Le32(sent[2].data() + 4), 5u);
  EXPECT_EQ(sent[3].size(), 3 + kResponseSize);
}

TEST(WireGuardAmnezia, ClassifiesByLengthAndHeaderInOrder) {
  awg::Config c;
  c.s = {4, 3, 2, 1};
  c.h = {{{5, 5}, {6, 6}, {7, 9}, {10, 20}}};
  struct Case {
    std::size_t n, at;
    std::uint32_t h;
    int kind;  // -1: dropped
    std::size_t padding;
  };
  const std::vector<Case> cases = {
      {152, 4, 5, 0, 4}, {95, 3, 6, 1, 3},  {66, 2, 8, 2, 2},  {49, 1, 20, 3, 1}, {2000, 1, 10, 3, 1},
      {152, 4, 6, -1, 0},  // an initiation's length with another header
      {152, 1, 15, 3, 1},  // a transport packet that has an initiation's length
      {32, 0, 12, 3, 0},   // an older sender's unpadded keepalive
      {32, 1, 12, -1, 0},  {31, 0, 12, -1, 0}, {148, 0, 1, -1, 0}, {60, 0, 0, -1, 0},
  };
  for (const auto& k : cases) {
    std::vector<std::uint8_t> d(k.n, 0xee);
    PutLe32(d.data() + k.at, k.h);
    auto got = awg::Classify(c, d.data(), d.size());
    SCOPED_TRACE(std::to_string(k.n) + " bytes, " + std::to_string(k.h) + " at " + std::to_string(k.at));
    ASSERT_EQ(got.has_value(), k.kind >= 0);
    if (got) {
      EXPECT_EQ(std::make_pair(got->kind, got->padding), std::make_pair(k.kind, k.padding));
    }
  }
}

TEST(WireGuardAmnezia, WithoutItsKeysEveryDatagramIsStockWireGuard) {
  for (bool amnezia : {false, true}) {
    SCOPED_TRACE(amnezia ? "AmneziaWG device without keys" : "plain device");
    Pair p;
    auto side = std::make_unique<Side>(p.net, Udp("127.0.0.1", 3000), amnezia);
    ASSERT_FALSE(side->dev->IpcSet("private_key=" + Hex(side->priv) + "\npublic_key=" + Hex(PublicOf(p.b->priv)) +
                                   "\nendpoint=127.0.0.1:2000\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_FALSE(p.b->dev->IpcSet("public_key=" + Hex(PublicOf(side->priv)) + "\nallowed_ip=10.0.0.3/32\n"));
    ASSERT_FALSE(side->dev->Up());
    side->dev->Send(Ip4("10.0.0.3", "10.0.0.2", "stock"));
    ASSERT_TRUE(p.b->WaitFor(1));
    EXPECT_EQ(p.b->got[0], "stock");
    std::lock_guard lk(p.net->mu);
    ASSERT_GE(p.net->sent.size(), 3u);
    for (std::size_t i = 0; i < p.net->sent.size(); ++i) {
      const auto& d = p.net->sent[i].second;
      const std::uint32_t type = i == 0 ? kTypeInitiation : i == 1 ? kTypeResponse : kTypeTransport;
      ASSERT_GE(d.size(), 4u);
      EXPECT_EQ(Le32(d.data()), type) << i;
      const std::size_t want = type == kTypeInitiation ? kInitiationSize : type == kTypeResponse ? kResponseSize : 0;
      if (want == 0) {
        EXPECT_EQ((d.size() - kMinTransportSize) % 16, 0u) << d.size();
      } else {
        EXPECT_EQ(d.size(), want);
      }
    }
  }
}

Task<errors::Result<net::PacketConnPtr>> OpenLoopback(std::optional<net::Addr>) {
  auto s = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (s.err()) co_return errors::Result<net::PacketConnPtr>(s.err());
  co_return errors::Result<net::PacketConnPtr>(s.value(), {});
}

// A datagram of the given bytes (n of them, at most five).
std::vector<std::uint8_t> Dg(std::size_t n, int b0, int b1, int b2, int b3, int b4) {
  std::vector<std::uint8_t> v = {std::uint8_t(b0), std::uint8_t(b1), std::uint8_t(b2), std::uint8_t(b3), std::uint8_t(b4)};
  v.resize(n);
  return v;
}

buf::Buffer Bytes(std::vector<std::uint8_t> v) {
  buf::Buffer b = buf::NewSize(v.size());
  b.Extend(v.size());
  std::memcpy(b.Bytes().data(), v.data(), v.size());
  return b;
}

// Default reserved bytes 1, 2, 3; outside the coroutine, whose frame g++ 12
// cannot hold array temporaries in.
std::shared_ptr<PacketBind> NewTestBind() {
  return std::make_shared<PacketBind>(&OpenLoopback, [](const Error&) {}, true, Reserved{1, 2, 3}, true);
}
void SetTestReserved(PacketBind& b, const net::Addr& a) { b.SetReserved(a, Reserved{7, 8, 9}); }

// Bytes 1 to 3 of the next datagram (fewer when it is shorter).
Task<std::string> Wire(std::shared_ptr<net::UdpConn> srv) {
  std::vector<std::byte> b(64);
  auto r = co_await srv->ReadFrom(b);
  std::string s;
  for (std::size_t i = 1; i < 4 && i < r.n; ++i) s += (s.empty() ? "" : ",") + std::to_string(std::to_integer<int>(b[i]));
  co_return s;
}

// What the bind puts on the wire and hands up, through real sockets.
Task<void> BindScenario(std::vector<std::string>* log) {
  auto srv = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
  auto stranger = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
  const net::Addr srvAddr = srv->LocalAddr();
  auto bind = NewTestBind();
  bind->SetConnectAddr(srvAddr);
  std::vector<std::byte> b(64);
  // The default bytes, then the endpoint's own; short datagrams untouched.
  (void)co_await bind->Send(Bytes(Dg(5, 4, 0, 0, 0, 42)), srvAddr);
  log->push_back(co_await Wire(srv));
  SetTestReserved(*bind, srvAddr);
  (void)co_await bind->Send(Bytes(Dg(5, 4, 0, 0, 0, 42)), srvAddr);
  log->push_back(co_await Wire(srv));
  (void)co_await bind->Send(Bytes(Dg(3, 4, 5, 6, 0, 0)), srvAddr);
  log->push_back(co_await Wire(srv));
  bind->SetReservedOn(false);
  (void)co_await bind->Send(Bytes(Dg(5, 4, 5, 6, 7, 42)), srvAddr);
  auto from = co_await srv->ReadFrom(b);
  log->push_back(std::to_string(std::to_integer<int>(b[1])));
  bind->SetReservedOn(true);
  // Another sender is not heard; the server's datagram arrives zeroed.
  std::vector<std::uint8_t> junk = Dg(5, 4, 1, 1, 1, 1);
  (void)co_await stranger->WriteTo(std::as_bytes(std::span(junk)), from.addr);
  std::vector<std::uint8_t> reply = Dg(5, 4, 5, 6, 7, 99);
  (void)co_await srv->WriteTo(std::as_bytes(std::span(reply)), from.addr);
  auto got = co_await bind->Receive();
  const auto* g = reinterpret_cast<const std::uint8_t*>(got.value().data.Bytes().data());
  log->push_back(std::to_string(g[1]) + "," + std::to_string(g[2]) + "," + std::to_string(g[3]) + "," +
                 std::to_string(g[4]) + " from " + (got.value().from == srvAddr ? "server" : "other"));
  bind->Close();
  auto after = co_await bind->Receive();
  log->push_back(after.err() ? "closed" : "open");
  srv->Close(), stranger->Close();
}

TEST(WireGuardBind, RewritesReservedBytesAndHearsOnlyItsServer) {
  std::vector<std::string> log;
  rt::RunAndWait(BindScenario(&log));
  EXPECT_EQ(log, (std::vector<std::string>{"1,2,3", "7,8,9", "5,6", "5", "0,0,0,99 from server", "closed"}));
}

// The batched calls through real sockets: every datagram of a batch gets
// its reserved bytes and keeps its order and size, large ones included;
// a batch read hears only the server and zeroes what it hands up.
Task<void> BatchScenario(std::vector<std::string>* log) {
  auto srv = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
  auto stranger = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
  const net::Addr srvAddr = srv->LocalAddr();
  auto bind = NewTestBind();
  bind->SetConnectAddr(srvAddr);
  const std::vector<std::size_t> sizes = {5, 1440, 3, 9000, 40000, 1440};
  std::vector<std::pair<buf::Buffer, net::Addr>> batch;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    batch.emplace_back(Bytes(Dg(sizes[i], 4, 0, 0, 0, static_cast<int>(i))), srvAddr);
  Error e = co_await bind->SendBatch(batch);
  log->push_back(e ? e.Text() : "sent");
  std::vector<std::byte> b(65536);
  net::Addr bindAddr;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto r = co_await srv->ReadFrom(b);
    bindAddr = r.addr;
    std::string s = std::to_string(r.n) + ":";
    for (std::size_t j = 1; j < 5 && j < r.n; ++j) s += (j > 1 ? "," : "") + std::to_string(std::to_integer<int>(b[j]));
    log->push_back(s);
  }
  std::vector<std::uint8_t> junk = Dg(5, 4, 1, 1, 1, 1);
  (void)co_await stranger->WriteTo(std::as_bytes(std::span(junk)), bindAddr);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> reply = Dg(i == 1 ? 2000 : 6, 4, 5, 6, 7, 50 + i);
    (void)co_await srv->WriteTo(std::as_bytes(std::span(reply)), bindAddr);
  }
  std::vector<Datagram> got;
  while (got.size() < 3) {
    if (Error re = co_await bind->ReceiveBatch(got)) {
      log->push_back(re.Text());
      break;
    }
  }
  for (const auto& d : got) {
    const auto* g = reinterpret_cast<const std::uint8_t*>(d.data.Bytes().data());
    log->push_back(std::to_string(d.data.Len()) + ":" + std::to_string(g[1]) + "," + std::to_string(g[2]) + "," +
                   std::to_string(g[3]) + "," + std::to_string(g[4]) + (d.from == srvAddr ? " from server" : " from other"));
  }
  bind->Close();
  std::vector<Datagram> after;
  log->push_back((co_await bind->ReceiveBatch(after)) ? "closed" : "open");
  srv->Close(), stranger->Close();
}

TEST(WireGuardBind, BatchesKeepOrderSizesAndReservedBytes) {
  std::vector<std::string> log;
  rt::RunAndWait(BatchScenario(&log));
  EXPECT_EQ(log, (std::vector<std::string>{"sent", "5:1,2,3,0", "1440:1,2,3,1", "3:0,0", "9000:1,2,3,3",
                                           "40000:1,2,3,4", "1440:1,2,3,5", "6:0,0,0,50 from server",
                                           "2000:0,0,0,51 from server", "6:0,0,0,52 from server", "closed"}));
}

// Datagrams read together: a forged, replayed or unknown one among them is
// dropped alone, and the replay window carries from one batch to the next.
TEST(WireGuardDevice, ABatchDropsItsBadDatagramsAlone) {
  Pair p;
  p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "hello"));
  ASSERT_TRUE(p.b->WaitFor(1));
  // From here a's data is held back, to be handed to b in batches.
  auto fromA = [&p] {
    std::vector<std::vector<std::uint8_t>> v;
    std::lock_guard lk(p.net->mu);
    for (const auto& [to, d] : p.net->sent)
      if (to == "127.0.0.1:2000" && Le32(d.data()) == kTypeTransport) v.push_back(d);
    return v;
  };
  const std::size_t seen = fromA().size();
  {
    std::lock_guard lk(p.net->mu);
    p.net->drop = [](const net::Addr&, const net::Addr& to, const buf::Buffer& d) {
      return to.Port() == 2000 && d.Len() >= 4 && Le32(reinterpret_cast<const std::uint8_t*>(d.Bytes().data())) == kTypeTransport;
    };
  }
  for (int i = 0; i < 5; ++i) p.a->dev->Send(Ip4("10.0.0.1", "10.0.0.2", "m" + std::to_string(i)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fromA().size() >= seen + 5; }, 5s));
  const auto all = fromA();
  const std::vector<std::vector<std::uint8_t>> m(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
  auto forged = m[1];
  forged[forged.size() - 20] ^= 1;
  std::vector<std::uint8_t> unknown = m[4];
  unknown[0] = 9;
  struct Step {
    std::vector<std::vector<std::uint8_t>> batch;
    std::vector<std::string> delivered;  // all so far
    std::size_t rxGrowth;                // bytes of the datagrams taken
  };
  const std::vector<Step> steps = {
      {{m[0], forged, m[2]}, {"hello", "m0", "m2"}, m[0].size() + m[2].size()},
      {{m[1], m[0], unknown, m[3], m[2]}, {"hello", "m0", "m2", "m1", "m3"}, m[1].size() + m[3].size()},
      {{m[3], m[4], m[4]}, {"hello", "m0", "m2", "m1", "m3", "m4"}, m[4].size()},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("batch " + std::to_string(i));
    const std::uint64_t rx = p.b->dev->Peers()[0].rxBytes;
    std::vector<Datagram> batch;
    for (const auto& d : steps[i].batch) batch.push_back(Datagram{Bytes(d), Udp("127.0.0.1", 1000)});
    p.b->dev->Receive(std::span<Datagram>(batch));
    {
      std::lock_guard lk(p.b->mu);
      EXPECT_EQ(p.b->got, steps[i].delivered);
    }
    EXPECT_EQ(p.b->dev->Peers()[0].rxBytes - rx, steps[i].rxGrowth);
  }
}

struct BatchCase {
  std::string name;
  std::vector<std::size_t> sizes;
  bool fails = false;  // one datagram cannot go: the batch reports it
};

// Sends the sizes as one batch; what the server received: "size:index" per
// datagram (the index is in bytes 4 and 5), a mark when the reserved bytes
// are wrong, then "failed" when the batch reported an error.
Task<void> SizesScenario(const BatchCase* c, std::vector<std::string>* log) {
  auto srv = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
  // The whole batch waits in the server's socket; one that does not fit
  // ends the reads at the deadline rather than hanging.
  net::GrowSocketBuffers(srv.get(), 16 << 20);
  (void)srv->SetReadDeadline(Clock::now() + 10s);
  const net::Addr srvAddr = srv->LocalAddr();
  auto bind = NewTestBind();
  bind->SetConnectAddr(srvAddr);
  std::vector<std::pair<buf::Buffer, net::Addr>> batch;
  for (std::size_t i = 0; i < c->sizes.size(); ++i)
    batch.emplace_back(Bytes(Dg(c->sizes[i], 4, 0, 0, 0, static_cast<int>(i & 255))), srvAddr);
  for (std::size_t i = 0; i < c->sizes.size(); ++i)
    if (c->sizes[i] > 5) batch[i].first.Bytes()[5] = std::byte(i >> 8);
  Error e = co_await bind->SendBatch(batch);
  std::vector<std::byte> b(70000);
  const std::size_t want = c->sizes.size() - (c->fails ? 1 : 0);
  for (std::size_t i = 0; i < want; ++i) {
    auto r = co_await srv->ReadFrom(b);
    if (r.err) {
      log->push_back(r.err.Text());
      break;
    }
    const std::size_t index = std::to_integer<std::size_t>(b[4]) | (r.n > 5 ? std::to_integer<std::size_t>(b[5]) << 8 : 0);
    const bool stamped = b[1] == std::byte{1} && b[2] == std::byte{2} && b[3] == std::byte{3};
    log->push_back(std::to_string(r.n) + ":" + std::to_string(index) + (stamped ? "" : " unstamped"));
  }
  if (e) log->push_back("failed");
  bind->Close();
  srv->Close();
}

// A batch larger than one call takes, or with a datagram that cannot go
// in its middle, still arrives whole and in order, each datagram with its
// reserved bytes; the failure is reported and the rest still go.
TEST(WireGuardBind, LongBatchesAndBadDatagramsInTheMiddle) {
  auto same = [](std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); };
  auto join = [](std::vector<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const std::vector<BatchCase> cases = {
      {"several calls' worth", same(150, 600)},
      {"mixed sizes over several calls", join({same(63, 1440), {7, 9000, 96}, same(70, 200)})},
      {"a datagram too large in the middle", join({same(3, 1440), {70000}, same(3, 1440)}), true},
      {"too large at a call's edge", join({same(64, 200), {70000}, same(65, 200)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log, want;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      if (!(c.fails && c.sizes[i] > 65507)) want.push_back(std::to_string(c.sizes[i]) + ":" + std::to_string(i));
    if (c.fails) want.push_back("failed");
    rt::RunAndWait(SizesScenario(&c, &log));
    EXPECT_EQ(log, want);
  }
}

TEST(WireGuardMessages, FuzzRegressions) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {1, 0, 0, 0},
      std::vector<std::uint8_t>(148, 1),
      std::vector<std::uint8_t>(92, 2),
      std::vector<std::uint8_t>(64, 3),
      std::vector<std::uint8_t>(32, 4),
      std::vector<std::uint8_t>(156, 11),
  };
  for (const auto& in : inputs) LLVMFuzzerTestOneInput(in.data(), in.size());
}

}  // namespace
}  // namespace wireguard_test
