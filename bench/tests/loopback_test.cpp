// The io-thread pinning of the throughput benchmarks: a pinned row puts
// each io thread on its own core, and the rows after it get the io threads
// back on every core, as the scheduler would place them.
#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/post.hpp>

#include <future>
#include <vector>

#include "bench/loopback.hpp"

namespace ostrel {
namespace {

// The cores each io thread may run on now.
std::vector<std::vector<int>> IoThreadCores() {
  std::vector<std::vector<int>> all;
  for (unsigned i = 0; i < rt::Threads(); ++i) {
    std::promise<std::vector<int>> cores;
    asio::post(rt::IoContextAt(i), [&cores] { cores.set_value(benchnet::AllowedCores()); });
    all.push_back(cores.get_future().get());
  }
  return all;
}

TEST(BenchIoThreads, PinnedRowsPutEachIoThreadOnItsCoreAndUnpinningGivesEveryCoreBack) {
  const std::vector<int> allowed = benchnet::AllowedCores();
  ASSERT_FALSE(allowed.empty());
  ASSERT_GT(rt::Threads(), 0u);
  for (int round = 0; round < 2; ++round) {
    benchnet::PinIoThreads();
    const auto pinned = IoThreadCores();
    for (unsigned i = 0; i < pinned.size(); ++i)
      EXPECT_EQ(pinned[i], std::vector<int>{benchnet::IoThreadCore(i)}) << "io thread " << i;
    if (allowed.size() >= 3) {
      // The writer, the sink's reader and the hop on three cores.
      EXPECT_NE(benchnet::IoThreadCore(0), benchnet::IoThreadCore(1));
      EXPECT_NE(benchnet::IoThreadCore(1), benchnet::IoThreadCore(2));
      EXPECT_NE(benchnet::IoThreadCore(0), benchnet::IoThreadCore(2));
    }
    benchnet::UnpinIoThreads();
    for (const auto& cores : IoThreadCores()) EXPECT_EQ(cores, allowed);
  }
}

}  // namespace
}  // namespace ostrel
