// Steady relaying allocates nothing: every heap allocation in this program is
// counted, and a relay in full flow must make none through operator new (the
// relay, the connections and the buffer pool allocate that way).
//
// Asio's recycling allocator (operation and coroutine-frame caches per
// thread) gets its memory with aligned_alloc; it is counted apart. Each
// connection lives on one single-threaded io_context, so its blocks come back
// to the cache they came from; a rare first sight of a larger operation
// (a write that had to wait, say) may still grow one cached block, more often
// on a loaded machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/tests/counted_new.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace {
std::atomic<long> g_news{0};       // operator new
std::atomic<long> g_asioAllocs{0};  // aligned_alloc
}

void OnOperatorNew() noexcept { g_news.fetch_add(1, std::memory_order_relaxed); }

#if OSTREL_COUNT_ALLOCATIONS
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) {
  g_asioAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
#endif

namespace ostrel {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RunTask;

// Plain blocking sockets for the far ends, so only the relay runs on the
// kernel's runtime and nothing but the relay can allocate.
int ListenFd(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectFd(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

struct Flow {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
};

void Pump(int fd, Flow& f) {
  static char chunk[65536];
  while (!f.stop.load(std::memory_order_relaxed)) {
    if (::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) <= 0) return;
  }
}

void Drain(int fd, Flow& f) {
  static thread_local char b[65536];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return;
    f.received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
}

Task<void> RunRelay(net::ConnPtr left, net::ConnPtr right) { co_await net::Relay(left, right); }

Task<net::DialResult> Dial(std::uint16_t port) {
  co_return co_await net::DialTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

struct Counts {
  long news = 0, asio = 0;
};

// The pool serves without allocating once a class has idle blocks; give the
// copier's class some, as a process that has been relaying for a while has.
void WarmPool() {
  std::vector<pool::Block> blocks;
  for (int i = 0; i < 512; ++i) blocks.push_back(pool::Get(buf::kStreamChunk));
  for (auto& b : blocks) (void)pool::Put(std::move(b));
}

// Relays a flow each way and counts the allocations made while at least
// `steady` bytes pass each way after `warm` bytes did.
Counts SteadyAllocations(bool opaque, std::uint64_t warm, std::uint64_t steady) {
  WarmPool();
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  int clientFd = ConnectFd(ln->LocalAddr().Port());
  net::AcceptResult in = RunTask(ln->Accept());
  EXPECT_FALSE(in.err());
  ln->Close();
  std::uint16_t port = 0;
  int lfd = ListenFd(port);
  net::DialResult out = RunTask(in.value()->GetExecutor(), Dial(port));
  EXPECT_FALSE(out.err());
  int serverFd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);

  net::ConnPtr left = in.value(), right = out.value();
  if (opaque) {
    left = std::make_shared<testing::OpaqueConn>(left, false, true);
    right = std::make_shared<testing::OpaqueConn>(right, false, true);
  }
  auto relay = asio::co_spawn(in.value()->GetExecutor(), RunRelay(left, right), asio::use_future);

  Flow up, down;
  std::thread t1(Pump, clientFd, std::ref(up)), t2(Drain, serverFd, std::ref(up));
  std::thread t3(Pump, serverFd, std::ref(down)), t4(Drain, clientFd, std::ref(down));
  auto both = [&](std::uint64_t n) { return up.received >= n && down.received >= n; };
  while (!both(warm)) std::this_thread::sleep_for(5ms);
  long news = g_news.load(), asio = g_asioAllocs.load();
  std::uint64_t upStart = up.received, downStart = down.received;
  while (up.received < upStart + steady || down.received < downStart + steady) std::this_thread::sleep_for(5ms);
  Counts during{g_news.load() - news, g_asioAllocs.load() - asio};

  up.stop = down.stop = true;
  ::shutdown(clientFd, SHUT_RDWR);
  ::shutdown(serverFd, SHUT_RDWR);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  ::close(clientFd);
  ::close(serverFd);
  relay.get();
  return during;
}

void Check(bool opaque) {
  if (!OSTREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting needs the plain allocator";
  constexpr std::uint64_t kSteady = 256 << 20;
  Counts c = SteadyAllocations(opaque, 64 << 20, kSteady);
  EXPECT_EQ(c.news, 0);
  // Thousands of chunks pass each way: an allocation per chunk or per wait
  // would show as thousands here; a handful is the cache settling.
  EXPECT_LE(c.asio, 16);
  std::printf("%s: %ld operator new, %ld Asio recycling misses over %llu MiB each way\n",
              opaque ? "read waiter" : "splice", c.news, c.asio, static_cast<unsigned long long>(kSteady >> 20));
  ::testing::Test::RecordProperty("asio_recycling_misses", static_cast<int>(c.asio));
}

TEST(RelayAllocations, SteadySpliceAllocatesNothing) { Check(false); }

// Not both plain sockets: read waiter, pool buffers and socket writes.
TEST(RelayAllocations, SteadyReadWaiterAllocatesNothing) { Check(true); }

}  // namespace
}  // namespace ostrel
