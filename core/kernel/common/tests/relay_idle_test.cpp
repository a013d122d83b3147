// An idle relayed connection holds no pool block. The pool makes a 32768-byte
// block (the copier's chunk size) with operator new only when it has none
// idle; this program's single test starts with an empty pool, so every such
// allocation counted here is a block someone took and still holds or held.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace {
std::atomic<int> g_chunkBlocks{0};
}

static void* CountedNew(std::size_t n) {
  if (n == ostrel::buf::kStreamChunk) g_chunkBlocks.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
static void Free(void* p) noexcept { std::free(p); }

void* operator new(std::size_t n) { return CountedNew(n); }
void* operator new[](std::size_t n) { return CountedNew(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::OpaqueConn;
using testing::ReadN;
using testing::RunTask;

struct Relayed {
  testing::Pair in, out;
  std::future<void> relay;
};

Task<void> RunRelay(net::ConnPtr left, net::ConnPtr right) { co_await net::Relay(left, right); }
Task<testing::Pair> DialOutbound() { co_return co_await testing::MakePair(); }

// readerOpaque hides the read waiter, writerOpaque keeps the copier from
// seeing two plain sockets.
Task<Relayed> Start(bool readerOpaque, bool writerOpaque) {
  Relayed r;
  r.in = co_await testing::MakePair();
  r.out = co_await asio::co_spawn(r.in.server->GetExecutor(), DialOutbound(), asio::use_awaitable);
  net::ConnPtr left = r.in.server, right = r.out.client;
  if (readerOpaque || writerOpaque) {
    left = std::make_shared<OpaqueConn>(left, readerOpaque, writerOpaque);
    right = std::make_shared<OpaqueConn>(right, readerOpaque, writerOpaque);
  }
  r.relay = asio::co_spawn(r.in.server->GetExecutor(), RunRelay(left, right), asio::use_future);
  co_return r;
}

Task<void> PingBothWays(Relayed& r) {
  std::string big(1 << 20, 'z');
  co_await r.in.client->Write(buf::AsBytes(big));
  auto got = co_await ReadN(r.out.server, big.size());
  EXPECT_EQ(got.data.size(), big.size());
  co_await r.out.server->Write(buf::AsBytes("back"));
  got = co_await ReadN(r.in.client, 4);
  EXPECT_EQ(got.data, "back");
}

Task<void> Stop(Relayed& r) {
  r.in.client->Close();
  r.out.server->Close();
  for (int i = 0; i < 5000 && r.relay.wait_for(0s) != std::future_status::ready; ++i) co_await rt::Sleep(2ms);
  EXPECT_EQ(r.relay.wait_for(0s), std::future_status::ready);
}

Task<void> IdleHoldsNoBlock() {
  // Between two plain sockets the bytes never touch the pool at all.
  Relayed spliced = co_await Start(false, false);
  co_await PingBothWays(spliced);
  co_await Stop(spliced);
  EXPECT_EQ(g_chunkBlocks.load(), 0);

  // With read waiters, an idle relay waits for data before it takes a block.
  Relayed waiting = co_await Start(false, true);
  co_await rt::Sleep(100ms);  // proves that an idle relay takes nothing meanwhile
  EXPECT_EQ(g_chunkBlocks.load(), 0);

  // The measure sees held blocks: a copier that reads into its own buffers
  // holds one per direction while it waits.
  Relayed buffered = co_await Start(true, true);
  for (int i = 0; i < 2500 && g_chunkBlocks.load() < 2; ++i) co_await rt::Sleep(2ms);
  EXPECT_EQ(g_chunkBlocks.load(), 2);

  // The waiting relay still works once data comes.
  co_await PingBothWays(waiting);
  co_await Stop(waiting);
  co_await Stop(buffered);
}

TEST(RelayIdle, IdleRelayHoldsNoPoolBlock) { RunTask(IdleHoldsNoBlock()); }

}  // namespace
}  // namespace ostrel
