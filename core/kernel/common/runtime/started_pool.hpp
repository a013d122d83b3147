// A thread pool whose threads but the first start in the background: a pool
// made on first use would otherwise hold its first caller for a clone per
// thread.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace ostrel::rt {

// n threads, one of which runs at once; the others are started by a thread of
// their own and join the pool as they come. Stopped and joined when destroyed.
class StartedPool {
 public:
  explicit StartedPool(unsigned n);
  ~StartedPool();
  StartedPool(const StartedPool&) = delete;
  StartedPool& operator=(const StartedPool&) = delete;
  boost::asio::thread_pool& Pool() { return pool_; }

 private:
  // Made without threads of its own: every thread attaches. A pool made
  // with one thread would be told that only one thread ever runs it, and
  // would then keep the work a job posts on that job's thread and wake no
  // other thread for the rest of a queue.
  boost::asio::thread_pool pool_{0};
  std::vector<std::thread> threads_;
  std::thread starter_;
};

}  // namespace ostrel::rt
