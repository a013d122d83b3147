/*
 * Checks the queue, the channel and the wait group, from plain threads as well as from coroutines.
 * A channel of capacity 0 passes each value straight to a receiver, while a larger one stores up
 * to that many values. Closing makes later sends fail and lets the receiver drain what is stored
 * before it sees the end. Short sleeps let a thread reach its blocking call before the test looks
 * at it.
 */
#include "core/kernel/common/queue/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::queue {
namespace {

using namespace std::chrono_literals;

struct Delay {
  int n = 0;
  bool operator==(const Delay&) const = default;
};

TEST(Queue, BoundedHistoryKeepsLastTen) {
  auto q = New<Delay>(10);
  // The eleventh put raises the length to 11 and pops the 1. Values 2 to 11 remain, so index i
  // holds i + 2.
  for (int i = 1; i <= 11; ++i) {
    q.Put(Delay{i});
    if (q.Len() > 10) q.Pop();
  }
  EXPECT_EQ(q.Len(), 10);
  auto all = q.Copy();
  ASSERT_EQ(all.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)].n, i + 2);
  EXPECT_EQ(q.Last(), Delay{11});
}

TEST(Queue, EmptyQueueGivesEmptyValues) {
  Queue<std::string> q(0);
  EXPECT_TRUE(q.Copy().empty());
  // Popping an empty queue neither blocks nor fails; it gives a default value, so a caller must
  // check Len to tell that from a stored empty string.
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  q.Put("a", "b", "c");
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Len(), 2);
}

TEST(Chan, HandOverWaitsForTheReceiver) {
  auto [ch, rx] = NewChan<int>(0);
  std::atomic<bool> sent{false};
  std::thread s([&, c = ch] {
    EXPECT_TRUE(c->Send(1));
    sent.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.Receive(), 1);
  // The flag is set only after Send returns, which may be later than Receive; joining first makes
  // the final check reliable.
  s.join();
  EXPECT_TRUE(sent.load());

  // A hand-over that no one takes fails once the channel closes.
  std::thread s2([c = ch] { EXPECT_FALSE(c->Send(2)); });
  std::this_thread::sleep_for(20ms);
  ch->Close();
  s2.join();
  EXPECT_EQ(rx.Receive(), std::nullopt);
}

TEST(Chan, BufferedCloseDrainsThenEnds) {
  auto [ch, rx] = NewChan<int>(2);
  EXPECT_TRUE(ch->Send(1));
  EXPECT_TRUE(ch->Send(2));
  EXPECT_EQ(rx.Len(), 2u);
  ch->Close();
  ch->Close();
  // The refused 3 must not disturb the stored 1 and 2, which are still received in order after the
  // close.
  EXPECT_FALSE(ch->Send(3));
  EXPECT_EQ(rx.Receive(), 1);
  EXPECT_EQ(rx.Receive(), 2);
  EXPECT_EQ(rx.Receive(), std::nullopt);
  EXPECT_EQ(rx.TryReceive(), std::nullopt);
}

// TrySend never waits: a full or closed channel refuses and leaves the
// value with the caller.
TEST(Chan, TrySendRefusesWhenFullOrClosed) {
  auto [ch, rx] = NewChan<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(ch->TrySend(a));
  EXPECT_TRUE(ch->TrySend(b));
  EXPECT_FALSE(ch->TrySend(c));
  EXPECT_EQ(c, "c");
  // Frees one of the two slots, so the same c that was refused above now fits.
  EXPECT_EQ(rx.Receive(), "a");
  EXPECT_TRUE(ch->TrySend(c));
  ch->Close();
  std::string d = "d";
  EXPECT_FALSE(ch->TrySend(d));
  EXPECT_EQ(d, "d");
  EXPECT_EQ(rx.Receive(), "b");
  EXPECT_EQ(rx.Receive(), "c");
  EXPECT_EQ(rx.Receive(), std::nullopt);

  // A hand-over channel takes a value only for a receiver already waiting.
  auto [h, hrx] = NewChan<std::string>(0);
  std::string e = "e";
  EXPECT_FALSE(h->TrySend(e));
  EXPECT_EQ(hrx.Len(), 0u);
}

Task<int> SumUntilClosed(Receiver<int> rx) {
  // The loop tests the optional and not the number, so a received 0 would not end it; only the
  // close does.
  int sum = 0;
  while (auto v = co_await rx.AsyncReceive()) sum += *v;
  co_return sum;
}

TEST(Chan, CoroutineReceiverTakesHandOversAndSeesClose) {
  auto [ch, rx] = NewChan<int>(0);
  auto fut = asio::co_spawn(rt::NewStrand(), SumUntilClosed(rx), asio::use_future);
  // The sum is 100 * 101 / 2 = 5050. Without the Close that follows, the coroutine would keep
  // waiting and the future would never be ready.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(ch->Send(i));
  ch->Close();
  EXPECT_EQ(fut.get(), 5050);
}

// Takes a bare pointer, so the wait group must outlive the coroutine; the test ensures this by
// calling get on the future before it returns.
Task<void> WaitOn(WaitGroup* wg) { co_await wg->AsyncWait(); }

TEST(WaitGroup, ThreadAndCoroutineWaitersWakeAtZero) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  wg.Add(2);
  auto t = std::async(std::launch::async, [&] { wg.Wait(); });
  auto c = asio::co_spawn(rt::NewStrand(), WaitOn(&wg), asio::use_future);
  // Brings the count from 2 to 1, which must not wake anyone; the timeout below confirms that the
  // thread is still waiting.
  wg.Done();
  EXPECT_EQ(t.wait_for(50ms), std::future_status::timeout);
  wg.Done();
  t.get();
  c.get();
}

}  // namespace
}  // namespace ostrel::queue
