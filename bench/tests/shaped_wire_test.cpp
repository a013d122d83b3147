// The user-space wire the netem benches fall back to: its words, and its
// delay, loss and rate on a virtual clock; then one live link through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/netns.hpp"
#include "bench/shaped_wire.hpp"

namespace {

using shapedwire::Shaper;
using shapedwire::LinkShape;
constexpr std::int64_t kMs = 1'000'000;

std::vector<std::uint8_t> Packet(std::size_t n) { return std::vector<std::uint8_t>(n, 0x45); }

TEST(ShapedWireShape, ParsesTheBenchWordsAndRefusesOthers) {
  struct Case {
    const char* words;
    bool ok;
    std::int64_t delayNs;
    double loss;
    std::uint64_t rate;
    std::size_t limit;
  } cases[] = {
      {"delay 25ms rate 100mbit limit 20000", true, 25 * kMs, 0, 100'000'000, 20000},
      {"delay 25ms rate 100mbit limit 20000 loss 10%", true, 25 * kMs, 0.10, 100'000'000, 20000},
      {"delay 50ms loss 1% rate 100mbit", true, 50 * kMs, 0.01, 100'000'000, 1000},
      {"delay 1s", true, 1000 * kMs, 0, 0, 1000},
      {"delay 500us loss 0.5% rate 2gbit", true, 500'000, 0.005, 2'000'000'000, 1000},
      {"rate 64kbit", true, 0, 0, 64'000, 1000},
      {"", true, 0, 0, 0, 1000},
      {"delay 25ms 5ms", false, 0, 0, 0, 0},   // jitter
      {"delay 25", false, 0, 0, 0, 0},         // no unit
      {"loss 2", false, 0, 0, 0, 0},           // not a percentage
      {"loss 120%", false, 0, 0, 0, 0},
      {"rate 100mbps", false, 0, 0, 0, 0},     // bytes, not bits: tc's unit, not ours
      {"limit 0", false, 0, 0, 0, 0},
      {"limit", false, 0, 0, 0, 0},
      {"corrupt 1%", false, 0, 0, 0, 0},
      {"duplicate 1%", false, 0, 0, 0, 0},
      {"delay 10ms reorder 25%", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string why;
    auto s = LinkShape::Parse(c.words, &why);
    ASSERT_EQ(s.has_value(), c.ok) << c.words << ": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.words;
      continue;
    }
    EXPECT_EQ(s->delayNs, c.delayNs) << c.words;
    EXPECT_DOUBLE_EQ(s->loss, c.loss) << c.words;
    EXPECT_EQ(s->rateBps, c.rate) << c.words;
    EXPECT_EQ(s->limit, c.limit) << c.words;
  }
}

TEST(ShapedWireShaper, DelayHoldsEachPacketExactlyThatLong) {
  Shaper sh(*LinkShape::Parse("delay 50ms", nullptr), 1);
  const std::int64_t at[] = {0, 1 * kMs, 1 * kMs, 30 * kMs, 120 * kMs};
  for (auto t : at) ASSERT_EQ(sh.Offer(t, Packet(100)), Shaper::Verdict::Queued);
  std::vector<std::int64_t> released;
  for (std::int64_t now = 0; now <= 200 * kMs; now += 100'000)
    while (sh.PopDue(now)) released.push_back(now);
  ASSERT_EQ(released.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(released[i], at[i] + 50 * kMs) << i;
}

TEST(ShapedWireShaper, ReleasesInReleaseOrderKeepingArrivalOrderOnTies) {
  Shaper sh(*LinkShape::Parse("delay 10ms", nullptr), 1);
  for (std::uint8_t i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> p(10, i);
    sh.Offer(0, p);
  }
  EXPECT_EQ(sh.NextRelease(), 10 * kMs);
  EXPECT_FALSE(sh.PopDue(10 * kMs - 1));
  for (std::uint8_t i = 0; i < 20; ++i) {
    auto p = sh.PopDue(10 * kMs);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[0], i);
  }
  EXPECT_FALSE(sh.NextRelease());
}

// A flow offered at 240 Mbit/s into a 100 Mbit/s link with a 25 ms delay:
// what leaves in a second is the link's rate, the first packet is late by
// its own serialisation and the delay, and the queue never holds more than
// its limit (the rest is dropped at the tail).
TEST(ShapedWireShaper, RateLimitHoldsWithABoundedQueue) {
  auto shape = *LinkShape::Parse("delay 25ms rate 100mbit limit 300", nullptr);
  Shaper sh(shape, 1);
  std::uint64_t outBytes = 0, tail = 0, queued = 0, left = 0;
  std::int64_t first = -1;
  std::size_t most = 0;
  const std::int64_t step = 50'000;  // 1500 bytes every 50 us
  for (std::int64_t now = 0; now < 2000 * kMs; now += step) {
    if (now < 1000 * kMs) {
      auto v = sh.Offer(now, Packet(1500));
      tail += v == Shaper::Verdict::TailDrop;
      queued += v == Shaper::Verdict::Queued;
    }
    most = std::max(most, sh.Size());
    while (auto p = sh.PopDue(now)) {
      if (first < 0) first = now;
      ++left;
      // Count what leaves in the second after the first one.
      if (now < first + 1000 * kMs) outBytes += p->size();
    }
  }
  EXPECT_LE(most, 300u);
  EXPECT_GT(tail, 0u);
  EXPECT_EQ(first, 25 * kMs + 150'000);  // 1500 bytes at 100 Mbit/s is 120 us, seen on the 50 us grid
  double mbit = static_cast<double>(outBytes) * 8 / 1e6;
  EXPECT_NEAR(mbit, 100, 1.0);
  // Every packet queued leaves: none is lost inside.
  EXPECT_EQ(left, queued);
  EXPECT_EQ(sh.Size(), 0u);
}

TEST(ShapedWireShaper, LimitDropsAtTheTailOnly) {
  Shaper sh(*LinkShape::Parse("rate 8mbit limit 50", nullptr), 1);
  std::vector<Shaper::Verdict> v;
  for (std::uint8_t i = 0; i < 100; ++i) v.push_back(sh.Offer(0, std::vector<std::uint8_t>(1000, i)));
  for (std::size_t i = 0; i < 100; ++i)
    EXPECT_EQ(v[i], i < 50 ? Shaper::Verdict::Queued : Shaper::Verdict::TailDrop) << i;
  // 1000 bytes at 8 Mbit/s: one per millisecond, the first 50 in order.
  for (std::uint8_t i = 0; i < 50; ++i) {
    std::int64_t due = (i + 1) * kMs;
    EXPECT_FALSE(sh.PopDue(due - 1)) << int(i);
    auto p = sh.PopDue(due);
    ASSERT_TRUE(p) << int(i);
    EXPECT_EQ((*p)[0], i);
  }
}

TEST(ShapedWireShaper, LossRateHoldsAndFollowsTheSeed) {
  struct Case {
    const char* words;
    double p;
  } cases[] = {{"loss 1%", 0.01}, {"loss 2%", 0.02}, {"loss 5%", 0.05}, {"loss 10%", 0.10}, {"loss 0%", 0}};
  const int n = 200'000;
  for (const auto& c : cases) {
    auto shape = *LinkShape::Parse(c.words, nullptr);
    shape.limit = n;
    Shaper a(shape, 42), b(shape, 42), other(shape, 43);
    int lost = 0, same = 0, differ = 0;
    for (int i = 0; i < n; ++i) {
      auto va = a.Offer(i, Packet(1));
      lost += va == Shaper::Verdict::Lost;
      same += va == b.Offer(i, Packet(1));
      differ += va != other.Offer(i, Packet(1));
      ASSERT_NE(va, Shaper::Verdict::TailDrop);
    }
    double rate = static_cast<double>(lost) / n;
    // Five standard deviations of a binomial count.
    double sd = std::sqrt(c.p * (1 - c.p) / n);
    EXPECT_NEAR(rate, c.p, 5 * sd + 1e-9) << c.words;
    EXPECT_EQ(same, n) << c.words;
    if (c.p > 0) {
      EXPECT_GT(differ, 0) << c.words;
    }
  }
}

// The live wire: kernel TCP from the client namespace to the server's,
// through two TUN devices, with 50 ms each way.
TEST(ShapedWireLive, TcpCrossesWithTheDelayEachWay) {
  if (getuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  benchnetns::Pair pair{"sw" + std::to_string(getpid()), "10.79.0"};
  ASSERT_TRUE(pair.SetUp("delay 50ms", benchnetns::Pair::Link::Wire));
  int ls = -1;
  std::thread([&] {
    if (!benchnetns::Enter(pair.Ns("s"))) return;
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5999);
    inet_pton(AF_INET, "10.79.0.1", &a.sin_addr);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) {
      close(ls);
      ls = -1;
    }
  }).join();
  ASSERT_GE(ls, 0);
  double connectMs = -1, echoMs = -1;
  std::string echoed;
  std::thread([&] {
    if (!benchnetns::Enter(pair.Ns("c"))) return;
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5999);
    inet_pton(AF_INET, "10.79.0.1", &a.sin_addr);
    auto t0 = std::chrono::steady_clock::now();
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      return;
    }
    connectMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    int s = accept(ls, nullptr, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    (void)!write(c, "ping", 4);
    char b[4];
    if (s >= 0 && read(s, b, 4) == 4 && write(s, b, 4) == 4 && read(c, b, 4) == 4) {
      echoMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
      echoed.assign(b, 4);
    }
    if (s >= 0) close(s);
    close(c);
  }).join();
  close(ls);
  const auto* fromClient = pair.WireCounts(1);
  ASSERT_NE(fromClient, nullptr);
  EXPECT_GT(fromClient->out.load(), 0u);
  pair.TearDown();
  std::printf("connect %.1f ms, echo %.1f ms through 50 ms each way\n", connectMs, echoMs);
  EXPECT_EQ(echoed, "ping");
  // One round trip each: never shorter than the two delays; the margin
  // above is for a loaded machine.
  EXPECT_GE(connectMs, 100);
  EXPECT_LT(connectMs, 400);
  EXPECT_GE(echoMs, 100);
  EXPECT_LT(echoMs, 400);
}

}  // namespace
