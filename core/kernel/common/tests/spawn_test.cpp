#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// What the fault reporter heard, in order.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> heard;

  void Add(std::string_view name, std::string_view what) {
    std::lock_guard lk(mu);
    heard.emplace_back(name, what);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return heard.size() >= n; });
  }
};

Task<void> Quiet() { co_return; }

Task<void> ThrowsAtOnce() {
  throw std::runtime_error("at once");
  co_return;
}

Task<void> ThrowsAfterSuspension() {
  co_await rt::Sleep(1ms);
  throw std::runtime_error("after a wait");
}

Task<void> ThrowsNoStdException() {
  co_await rt::Sleep(0ms);
  throw 7;
}

// A task root that throws is reported under its name with the exception's
// text, wherever it throws; one that ends normally is not reported, and the
// process goes on.
TEST(Spawn, ReportsAnEscapingFaultUnderTheTaskName) {
  struct Case {
    Task<void> (*task)();
    const char* name;
    const char* what;
  };
  const Case cases[] = {
      {&ThrowsAtOnce, "first", "at once"},
      {&ThrowsAfterSuspension, "second", "after a wait"},
      {&ThrowsNoStdException, "third", "unknown exception"},
  };
  auto reports = std::make_shared<Reports>();
  rt::SetFaultReporter([reports](std::string_view name, std::string_view what) { reports->Add(name, what); });
  Strand strand = rt::NewStrand();
  for (const Case& c : cases) {
    const std::size_t before = reports->heard.size();
    // On one strand a quiet task ends, completion included, before the
    // faulty one starts: a report of it would come first.
    rt::Spawn(strand, Quiet(), "quiet");
    rt::Spawn(strand, c.task(), c.name);
    ASSERT_TRUE(reports->WaitFor(before + 1)) << c.name;
    std::lock_guard lk(reports->mu);
    ASSERT_EQ(reports->heard.size(), before + 1) << c.name;
    EXPECT_EQ(reports->heard.back().first, c.name);
    EXPECT_EQ(reports->heard.back().second, c.what);
  }
  rt::SetFaultReporter(nullptr);
}

}  // namespace
}  // namespace ostrel
