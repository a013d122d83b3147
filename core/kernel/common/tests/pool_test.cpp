/*
 * Checks the pool of size-classed blocks, the reuse of growable buffers, and the Buffer type with
 * its headroom, references and views. Blocks come from Get and go back through Put, which reports
 * a capacity it refuses. The reuse checks depend on order: storage is put back and then requested
 * again on the same thread, with nothing in between that could take it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/pool/pool.hpp"

namespace ostrel {
namespace {

TEST(Pool, ClassCapacities) {
  struct Case {
    std::ptrdiff_t size;
    std::size_t cap;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {100, 128}, {1025, 2048}, {16384, 16384},
               {32769, 65536}, {65536, 65536}, {65537, 65537}};
  // Capacity is the next power of two, from 64 up to 65536, so 65 gives 128. Above that the
  // request is met exactly: 65537 stays 65537, and Put still takes it without an error.
  for (auto c : cases) {
    pool::Block b = pool::Get(c.size);
    EXPECT_EQ(b.size(), static_cast<std::size_t>(c.size)) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
    EXPECT_FALSE(pool::Put(std::move(b))) << c.size;
    // Put takes the storage even when reached through a moved handle, so the caller's block must
    // be left empty.
    EXPECT_EQ(b.data(), nullptr);
  }
  pool::Block empty = pool::Get(0);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_FALSE(pool::Put(std::move(empty)));
}

TEST(Pool, ClassIndexIsCeilLog2) {
  for (std::size_t n = 1; n <= 65536; ++n) {
    // Finds the class the slow way, by doubling from 64: 64 gives 0, 65 gives 1 and 65536 gives
    // 10.
    int want = 0;
    while ((std::size_t{64} << want) < n) ++want;
    ASSERT_EQ(pool::ClassOf(n), want) << n;
  }
}

TEST(Pool, PutJudgesByCapacity) {
  struct Case {
    std::size_t cap;
    bool err;
  } cases[] = {{100, true}, {48, true}, {32, false}, {131072, false}, {128, false}, {0, false}};
  // The second argument stays 5, so only capacity can decide. 100 and 48 are refused as they are
  // not powers of two, while 32 and 131072 pass although they lie outside the classes.
  for (auto c : cases) {
    EXPECT_EQ(static_cast<bool>(pool::Put(pool::Block::Allocate(c.cap, 5))), c.err) << c.cap;
  }
  auto err = pool::Put(pool::Block::Allocate(100, 100));
  EXPECT_EQ(err.Text(), "allocator Put() incorrect buffer size");
}

TEST(Pool, ReusesStorageOnTheSameThread) {
  pool::Block b = pool::Block::Allocate(128, 5);
  std::byte* p = b.data();
  ASSERT_FALSE(pool::Put(std::move(b)));
  // A request for 100 falls in the 128 class, so it must pick up the block just put back, with its
  // size reset from 5 to 100.
  pool::Block again = pool::Get(100);
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.size(), 100u);
  EXPECT_EQ(again.capacity(), 128u);
}

TEST(Pool, BlocksMoveBetweenThreads) {
  std::vector<pool::Block> taken;
  for (int i = 0; i < 200; ++i) taken.push_back(pool::Get(4096));
  std::thread t([&] {
    for (auto& b : taken) EXPECT_FALSE(pool::Put(std::move(b)));
  });
  t.join();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(pool::Get(4096).capacity(), 4096u);
}

// After a burst the shared idle blocks can be freed; the pool keeps serving.
TEST(Pool, SharedIdleBlocksCanBeDropped) {
  std::vector<pool::Block> taken;
  for (int i = 0; i < 300; ++i) taken.push_back(pool::Get(8192));
  // A thread that ends hands its own idle blocks to the shared lists too.
  std::thread t([&] {
    for (auto& b : taken) EXPECT_FALSE(pool::Put(std::move(b)));
  });
  t.join();
  const std::size_t idle = pool::SharedIdleBytes();
  // A lower bound, because earlier tests in the same process may have left shared idle blocks as
  // well.
  EXPECT_GE(idle, 300u * 8192u);
  EXPECT_EQ(pool::DropSharedIdle(), idle);
  EXPECT_EQ(pool::SharedIdleBytes(), 0u);
  pool::Block b = pool::Get(8192);
  EXPECT_EQ(b.capacity(), 8192u);
  EXPECT_FALSE(pool::Put(std::move(b)));
}

TEST(GrowBuffer, PutEmptiesAndKeepsStorage) {
  auto b = pool::GetBuffer();
  b->WriteString("hello world, a longer text than the small size");
  std::byte out[5];
  EXPECT_EQ(b->Read(out), 5u);
  // Read after the long write, so it records the grown capacity that has to survive the round
  // trip.
  std::size_t cap = b->Capacity();
  auto* raw = b.get();
  pool::PutBuffer(std::move(b));
  auto again = pool::GetBuffer();
  EXPECT_EQ(again.get(), raw);
  // Only 5 bytes were read, so the unread rest must have been discarded on the way through the
  // pool.
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Capacity(), cap);
}

TEST(Buffer, NewSizeForms) {
  buf::Buffer none = buf::NewSize(0);
  EXPECT_TRUE(none.IsNull());
  // 65535 is the largest managed size; one byte more gives unmanaged storage, which Release leaves
  // in place.
  buf::Buffer m = buf::NewSize(65535);
  EXPECT_TRUE(m.IsManaged());
  EXPECT_EQ(m.Cap(), 65535u);
  buf::Buffer big = buf::NewSize(65536);
  EXPECT_FALSE(big.IsManaged());
  EXPECT_EQ(big.Cap(), 65536u);
  big.Release();  // gives nothing back: still usable storage
  EXPECT_EQ(big.Cap(), 65536u);
  buf::Buffer pkt = buf::NewPacket();
  EXPECT_EQ(pkt.Cap(), 16384u);
}

TEST(Buffer, WriteConsumeAndShortBuffer) {
  buf::Buffer b = buf::NewSize(8);
  // A write that fits only in part is not an error: 8 of 10 bytes go in. Only the next write, with
  // no room at all, reports a short buffer.
  auto r = b.WriteString("0123456789");
  EXPECT_EQ(r.value(), 8u);
  EXPECT_FALSE(r.err());
  EXPECT_TRUE(b.WriteString("x").err().Is(errors::ShortBuffer()));
  // Dropping three bytes at the front does not make free space at the rear, which is why the
  // Reserve below has nothing to take.
  b.Advance(3);
  EXPECT_EQ(b.String(), "34567");
  b.Reserve(2);  // no free space: nothing reserved
  EXPECT_EQ(b.Cap(), 8u);
}

TEST(Buffer, ReserveAndGiveBackRear) {
  buf::Buffer b = buf::NewSize(100);
  b.Reserve(10);
  EXPECT_EQ(b.FreeLen(), 90u);
  b.OverCap(10);
  EXPECT_EQ(b.FreeLen(), 100u);
}

TEST(Buffer, ReleaseRespectsReferences) {
  buf::Buffer b = buf::NewSize(100);
  (void)b.WriteString("abc");
  b.IncRef();
  // With a reference held this Release must do nothing; the one after DecRef empties the buffer.
  b.Release();
  EXPECT_EQ(b.String(), "abc");
  b.DecRef();
  b.Release();
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.Len(), 0u);
}

TEST(Buffer, ViewsOverExistingBytes) {
  std::byte raw[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  buf::Buffer a = buf::As(std::span<std::byte>(raw));
  EXPECT_EQ(a.Len(), 4u);
  EXPECT_FALSE(a.IsManaged());
  // Over the same four bytes, As treats them as content already written and With as room still to
  // fill.
  buf::Buffer w = buf::With(std::span<std::byte>(raw));
  EXPECT_EQ(w.Len(), 0u);
  EXPECT_EQ(w.FreeLen(), 4u);
}

}  // namespace
}  // namespace ostrel
