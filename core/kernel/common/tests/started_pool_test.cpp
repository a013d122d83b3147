#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/kernel/common/runtime/started_pool.hpp"

namespace ostrel::rt {
namespace {

using namespace std::chrono_literals;

// Jobs that stay until all of them run at once, on as many threads.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int arrived = 0;

  // Waits, up to a bound no healthy pool comes near, for want jobs to have
  // arrived; true when they did.
  bool Arrive(int want) {
    std::unique_lock lk(mu);
    ++arrived;
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    return cv.wait_for(lk, 10s, [&] { return arrived >= want; });
  }
};

// Work a job posts, or that waits in the queue behind it, goes to the pool's
// other threads: all n run side by side, both for jobs posted from inside a
// running job and for jobs posted from outside the pool at once.
TEST(StartedPool, EveryThreadTakesWorkWhileOthersAreBusy) {
  constexpr int kThreads = 4;
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "posted from a job of the pool" : "posted from outside");
    StartedPool pool(kThreads);
    Rendezvous r;
    std::mutex doneMu;
    std::condition_variable doneCv;
    int done = 0, met = 0;
    auto job = [&] {
      const bool ok = r.Arrive(kThreads);
      std::lock_guard lk(doneMu);
      ++done;
      met += ok;
      doneCv.notify_all();
    };
    if (nested) {
      boost::asio::post(pool.Pool(), [&] {
        for (int i = 1; i < kThreads; ++i) boost::asio::post(pool.Pool(), job);
        job();
      });
    } else {
      for (int i = 0; i < kThreads; ++i) boost::asio::post(pool.Pool(), job);
    }
    std::unique_lock lk(doneMu);
    // Each job ends within Arrive's bound, whatever the pool does.
    doneCv.wait(lk, [&] { return done == kThreads; });
    EXPECT_EQ(met, kThreads) << "the jobs ran one after another";
    std::lock_guard rl(r.mu);
    EXPECT_EQ(r.threads.size(), static_cast<std::size_t>(kThreads));
  }
}

// A pool destroyed at once, while its threads are still being started,
// stops and joins every one of them.
TEST(StartedPool, DestroyedWhileStartingJoinsItsThreads) {
  for (int i = 0; i < 20; ++i) {
    StartedPool pool(8);
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    boost::asio::post(pool.Pool(), [&] {
      std::lock_guard lk(mu);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return ran; }));
  }
}

}  // namespace
}  // namespace ostrel::rt
