#include "core/kernel/common/observable/observable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::observable {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 20 s; the bound only guards against a hang.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::vector<int> Take(const Subscription<int>& s, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto v = s.ReceiveFor(20s);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// The log stream's shape: a hand-over source (no room) feeding the stream.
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

TEST(Observable, StalledSubscriberHoldsBackEveryoneUntilItReads) {
  Stream s;
  auto [stalled, e1] = s.obs->Subscribe();
  auto [reader, e2] = s.obs->Subscribe();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);

  std::atomic<int> readerGot{0};
  std::thread readerThread([&, r = reader] {
    while (r.Receive()) readerGot.fetch_add(1);
  });
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 1; i <= 203; ++i) {
      if (!s.src->Send(i)) return;
      sent.store(i);
    }
  });

  // 200 events fill the stalled queue; the 201st is taken from the source and
  // waits for room, so the producer stops at its 202nd.
  ASSERT_TRUE(Eventually([&] { return stalled.Len() == 200 && sent.load() == 201; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), 201);
  EXPECT_EQ(stalled.Len(), 200u);
  EXPECT_LE(readerGot.load(), 201);

  // Subscribe waits too while the hand-over is stuck.
  auto late = std::async(std::launch::async, [&] { return s.obs->Subscribe(); });
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);

  // One read lets exactly one more event through.
  EXPECT_EQ(stalled.Receive(), 1);
  ASSERT_TRUE(Eventually([&] { return sent.load() == 202; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), 202);
  EXPECT_EQ(stalled.Len(), 200u);

  // Drain the stalled queue: everything flows again.
  std::thread drain([st = stalled] {
    while (st.Receive()) {
    }
  });
  producer.join();
  auto [lateSub, lateErr] = late.get();
  EXPECT_FALSE(lateErr);
  EXPECT_TRUE(Eventually([&] { return readerGot.load() == 203; }));
  s.src->Close();
  readerThread.join();
  drain.join();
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
  ASSERT_TRUE(Eventually([&] { return obs->StopCh()->Closed(); }));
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
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(s.src->Send(i));
  ASSERT_TRUE(Eventually([&] { return count.load() == 300; }));
  // Unsubscribed from another thread while the reader keeps draining.
  s.obs->UnSubscribe(sub);
  auto got = fut.get();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], i + 1);
}

}  // namespace
}  // namespace ostrel::observable
