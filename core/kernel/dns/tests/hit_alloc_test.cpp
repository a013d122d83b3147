// A cache hit costs no heap allocation: answered on the hit path, and
// answered through the server's sockets. Every operator new of this program
// is counted (per thread and in all).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

#include "core/kernel/common/tests/counted_new.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/dns/dns.hpp"
#include "core/kernel/dns/server/hit_path.hpp"
#include "core/kernel/dns/tests/fake_dns.hpp"
#include "core/kernel/dns/tests/runtime_env.hpp"
#include "core/kernel/log/log.hpp"

namespace {
// g_news counts across threads, for work done by the server's own threads; t_news counts the
// calling thread alone, so other threads can't disturb an exact check.
std::atomic<long> g_news{0};
thread_local long t_news = 0;
}  // namespace

// Runs inside operator new, so it must not allocate or it would call itself again. Relaxed order
// is enough for a plain count.
void OnOperatorNew() noexcept {
  g_news.fetch_add(1, std::memory_order_relaxed);
  ++t_news;
}

namespace ostrel::dns {
namespace {

using namespace dnstest;
using Bytes = std::vector<std::uint8_t>;

// Packs an A question into wire form. The tests later overwrite the id in place, as it is the
// first two bytes of a DNS message.
Bytes Query(const std::string& name, std::uint16_t id, bool edns) {
  dnsmsg::Msg m;
  m.SetQuestion(name, dnsmsg::TypeA);
  m.id = id;
  if (edns) {
    dnsmsg::RR opt;
    opt.name = ".";
    opt.type = dnsmsg::TypeOPT;
    // In an OPT record the class field carries the sender's UDP payload size, here 1232 bytes.
    opt.cls = 1232;
    opt.data = dnsmsg::OPT{};
    m.additional.push_back(opt);
  }
  Bytes out;
  EXPECT_FALSE(m.Pack(out));
  return out;
}

class DnsHitAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OSTREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer's allocator is not counted";
    log::SetLevel(log::LogLevel::SILENT);
    up = std::make_unique<FakeDnsServer>([](const dnsmsg::Msg& q, bool) -> std::optional<dnsmsg::Msg> {
      return ReplyA(q, {"192.0.2.1", "192.0.2.2"}, 600);
    });
    Config cfg;
    NameServer ns;
    ns.Addr = up->Addr();
    cfg.Main = {ns};
    // With the hosts table in the chain, as configurations have it by default.
    svc = NewService(NewResolver(cfg), NewEnhancer(true, DNSMode::Normal, nullptr, nullptr, nullptr, 0, true));
    dnsmsg::Msg q;
    q.SetQuestion("hot.test.", dnsmsg::TypeA);
    // This first query goes to the fake upstream and leaves the answer cached; the 600 second TTL
    // keeps it fresh for the tests.
    auto r = ostrel::testing::RunTask(svc->ServeMsg(Context::Background(), q));
    ASSERT_FALSE(r.err());
  }
  void TearDown() override { ReCreateServer("", nullptr); }

  // Declared before svc and so destroyed after it: the upstream outlasts the fixture's hold on the
  // service.
  std::unique_ptr<FakeDnsServer> up;
  ServicePtr svc;
};

TEST_F(DnsHitAllocTest, TheHitPathAllocatesNothing) {
  const Bytes plain = Query("hot.test.", 1, false), edns = Query("hot.test.", 2, true);
  // A coroutine without captures: the service and both queries are parameters, so they live in its
  // frame. It has no co_await, so it stays on one thread and the two readings of t_news belong
  // together.
  auto run = [](ServicePtr s, Bytes a, Bytes b) -> Task<long> {
    Bytes out;
    // Reserved before counting starts, so that writing the answers need not grow the buffer.
    out.reserve(512);
    auto once = [&](Bytes& w, std::uint16_t id) {
      // A new id for each query, high byte first: 1999 becomes 7 and 207.
      w[0] = static_cast<std::uint8_t>(id >> 8);
      w[1] = static_cast<std::uint8_t>(id);
      hit::Query q;
      return hit::ParseQuery(w, q) && s->AnswerCached(q, out);
    };
    // The first hits fill this thread's table.
    if (!once(a, 0) || !once(b, 0)) co_return -1;
    const long before = t_news;
    for (std::uint16_t i = 0; i < 2000; ++i) {
      // Even rounds send the EDNS query and odd ones the plain one. A miss returns -1, which fails
      // the check for 0 just as an allocation would.
      if (!once((i % 2) ? a : b, i)) co_return -1;
    }
    co_return t_news - before;
  };
  const long news = ostrel::testing::RunTask(rt::IoContextAt(0).get_executor(), run(svc, plain, edns));
  EXPECT_EQ(news, 0);
}

TEST_F(DnsHitAllocTest, TheServerAnswersHitsWithoutAllocating) {
  const int port = FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), svc);
  ASSERT_TRUE(ServerUdpAddr().IsValid());
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  // A lost reply ends recv after two seconds and shows up as a short count instead of a hang.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  Bytes w = Query("hot.test.", 0, false);
  std::uint8_t buf[512];
  // Sends a window of queries, then reads as many replies, so at most one window is in flight per
  // round unless replies are late. n should be a multiple of window: 2000 by 20 makes 100 rounds,
  // but 30 by 20 would send 40.
  auto ask = [&](int n, int window) {
    int answered = 0;
    for (int first = 0; first < n; first += window) {
      for (int i = 0; i < window; ++i) {
        // Ids differ within a window through the low byte; replies are counted, not matched to
        // them.
        w[1] = static_cast<std::uint8_t>(i);
        sendto(s, w.data(), w.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      for (int i = 0; i < window; ++i) {
        if (recv(s, buf, sizeof buf, 0) <= 0) break;
        ++answered;
      }
    }
    return answered;
  };
  // Every socket's table and buffers filled: several rounds warm them.
  ASSERT_EQ(ask(2000, 20), 2000);
  // The server answers on other threads, so the program-wide counter is the one to compare.
  const long before = g_news.load();
  constexpr int kQueries = 20000;
  const int answered = ask(kQueries, 20);
  const long news = g_news.load() - before;
  close(s);
  EXPECT_EQ(answered, kQueries);
  // One allocation per query would be 20,000; the runtime's own timers and
  // wake-ups may take a few.
  EXPECT_LT(news, kQueries / 100) << news << " allocations for " << kQueries << " queries";
}

}  // namespace
}  // namespace ostrel::dns
