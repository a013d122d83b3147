#include "core/kernel/common/observable/observable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/kernel/common/tests/run_task.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::observable {
namespace {

using namespace std::chrono_literals;

std::vector<int> Take(const Subscription<int>& s, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto v = s.ReceiveFor(20s);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// A hand-over source (no room) feeding the stream.
struct Stream {
  std::shared_ptr<queue::Chan<int>> src;
  std::shared_ptr<Observable<int>> obs;
  Stream() {
    auto [ch, rx] = queue::NewChan<int>(0);
    src = ch;
    obs = NewObservable(rx);
  }
  ~Stream() { src->Close(); }
};

TEST(Observable, SubscribersShareEventsInOrderAndLateOnesSeeOnlyLater) {
  Stream s;
  auto [a, errA] = s.obs->Subscribe();
  auto [b, errB] = s.obs->Subscribe();
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s.src->Send(i));
  EXPECT_EQ(Take(a, 5), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Take(b, 5), (std::vector<int>{1, 2, 3, 4, 5}));

  auto [c, errC] = s.obs->Subscribe();
  ASSERT_FALSE(errC);
  for (int i = 6; i <= 8; ++i) ASSERT_TRUE(s.src->Send(i));
  EXPECT_EQ(Take(a, 3), (std::vector<int>{6, 7, 8}));
  EXPECT_EQ(Take(b, 3), (std::vector<int>{6, 7, 8}));
  EXPECT_EQ(Take(c, 3), (std::vector<int>{6, 7, 8}));
  EXPECT_EQ(c.TryReceive(), std::nullopt);
}

// A subscriber that stops reading misses what does not fit in its queue and
// holds back no one: the source, a reader that keeps up and a new
// subscription go on. Once it reads again it sees the events in order, with
// the count of the missed ones where the stream makes a gap note.
TEST(Observable, StalledSubscriberMissesOverflowAndHoldsBackNoOne) {
  struct Case {
    const char* name;
    bool withNote;
  };
  for (const Case& c : {Case{"without a gap note", false}, Case{"with a gap note", true}}) {
    SCOPED_TRACE(c.name);
    auto [src, rx] = queue::NewChan<int>(0);
    // Notes are negative counts, so they stand out among the events.
    GapNote<int> note;
    if (c.withNote) note = [](std::uint64_t missed) { return -static_cast<int>(missed); };
    auto obs = NewObservable(rx, note);
    auto [stalled, e1] = obs->Subscribe();
    auto [reader, e2] = obs->Subscribe();
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);

    std::mutex mu;
    std::vector<int> readerGot;
    std::thread readerThread([&, r = reader] {
      while (auto v = r.Receive()) {
        std::lock_guard lk(mu);
        readerGot.push_back(*v);
      }
    });
    auto readerCount = [&] {
      std::lock_guard lk(mu);
      return readerGot.size();
    };
    // The reader keeps up: each round waits until it has everything so far.
    for (int round = 0; round < 10; ++round) {
      for (int i = 1; i <= 100; ++i) ASSERT_TRUE(src->Send(round * 100 + i));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return readerCount() == static_cast<std::size_t>((round + 1) * 100); }));
    }
    EXPECT_EQ(stalled.Len(), kSubscriberBuffer);
    EXPECT_EQ(obs->Missed(stalled), 1000 - kSubscriberBuffer);
    EXPECT_EQ(obs->Missed(reader), 0u);

    // Subscribing does not wait for the stalled queue either.
    auto late = std::async(std::launch::async, [&, o = obs] { return o->Subscribe(); });
    ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
    auto [lateSub, lateErr] = late.get();
    ASSERT_FALSE(lateErr);

    std::vector<int> head;
    while (auto v = stalled.TryReceive()) head.push_back(*v);
    ASSERT_EQ(head.size(), kSubscriberBuffer);
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i], static_cast<int>(i) + 1);

    for (int i = 1001; i <= 1003; ++i) ASSERT_TRUE(src->Send(i));
    std::vector<int> tail = Take(stalled, c.withNote ? 4 : 3);
    std::vector<int> want{1001, 1002, 1003};
    if (c.withNote) want.insert(want.begin(), -static_cast<int>(1000 - kSubscriberBuffer));
    EXPECT_EQ(tail, want);
    EXPECT_EQ(Take(lateSub, 3), (std::vector<int>{1001, 1002, 1003}));

    src->Close();
    readerThread.join();
    ASSERT_EQ(readerGot.size(), 1003u);
    for (std::size_t i = 0; i < readerGot.size(); ++i) EXPECT_EQ(readerGot[i], static_cast<int>(i) + 1);
  }
}

TEST(Observable, UnSubscribeTwiceOrForeignDoesNothing) {
  Stream s;
  Stream other;
  auto [mine, e1] = s.obs->Subscribe();
  auto [foreign, e2] = other.obs->Subscribe();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);

  s.obs->UnSubscribe(foreign);
  EXPECT_FALSE(foreign.Closed());
  s.obs->UnSubscribe(mine);
  EXPECT_TRUE(mine.Closed());
  s.obs->UnSubscribe(mine);
  s.obs->UnSubscribe(Subscription<int>());

  // The stream goes on with nobody listening; the other one still works.
  EXPECT_TRUE(s.src->Send(1));
  EXPECT_TRUE(other.src->Send(7));
  EXPECT_EQ(foreign.ReceiveFor(20s), 7);
}

TEST(Observable, SourceEndClosesEverySubscriberAfterItsEvents) {
  auto [src, rx] = queue::NewChan<int>(4);
  auto obs = NewObservable(rx);
  auto [a, e1] = obs->Subscribe();
  auto [b, e2] = obs->Subscribe();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(src->Send(i));
  src->Close();

  for (const auto& sub : {a, b}) {
    std::vector<int> got;
    while (auto v = sub.ReceiveFor(20s)) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(sub.Closed());
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return obs->StopCh()->Closed(); }));
  auto [none, err] = obs->Subscribe();
  EXPECT_FALSE(none);
  EXPECT_EQ(err.Text(), "observable is closed");
  obs->UnSubscribe(a);  // still allowed
}

Task<std::vector<int>> ReadAll(Subscription<int> sub, std::atomic<int>* count) {
  std::vector<int> got;
  while (true) {
    auto v = co_await sub.AsyncReceive();
    if (!v) break;
    got.push_back(*v);
    count->fetch_add(1);
  }
  co_return got;
}

TEST(Observable, CoroutineReaderSeesEventsThenEndAfterUnSubscribe) {
  Stream s;
  auto [sub, err] = s.obs->Subscribe();
  ASSERT_FALSE(err);
  std::atomic<int> count{0};
  auto fut = asio::co_spawn(rt::NewStrand(), ReadAll(sub, &count), asio::use_future);
  // In steps the queue can hold: a reader that falls further behind misses
  // events by design, and a slow machine must not make this test flaky.
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(s.src->Send(i));
    if (i % 100 == 0) { ASSERT_TRUE(testsupport::WaitUntil([&] { return count.load() == i; })); }
  }
  // Unsubscribed from another thread while the reader keeps draining.
  s.obs->UnSubscribe(sub);
  auto got = fut.get();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], i + 1);
}

}  // namespace
}  // namespace ostrel::observable
