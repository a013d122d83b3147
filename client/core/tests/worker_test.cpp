// JSON texts decoded at once below the worker threshold and on a worker from
// it on, with the same result and the decoder's error either way.
#include <gtest/gtest.h>

#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>

#include <memory>
#include <stdexcept>
#include <vector>

#include "client/core/tests/await.hpp"
#include "client/core/tests/held_workers.hpp"
#include "client/core/owned.hpp"
#include "client/core/worker.hpp"

namespace talvane::core {
namespace {

// A JSON list of exactly n bytes.
std::string ListOfSize(size_t n) {
  std::string text = "[\"";
  text += std::string(n - 4, 'x');
  text += "\"]";
  return text;
}

TEST(CommonToJson, ShortTextsAreDecodedAtOnceAndLongOnesOnAWorker) {
  struct Case {
    size_t size;
    bool atOnce;
  } cases[] = {{10, true}, {kJsonWorkerThreshold - 1, true}, {kJsonWorkerThreshold, false}, {200000, false}};
  for (const auto& k : cases) {
    const std::string text = ListOfSize(k.size);
    // Every worker busy until the task is looked at: a text handed to a
    // worker cannot be decoded yet.
    QThreadPool& pool = *QThreadPool::globalInstance();
    QSemaphore gate;
    std::vector<QFuture<void>> busy;
    for (int i = 0; i < pool.maxThreadCount(); ++i) busy.push_back(QtConcurrent::run([&gate] { gate.acquire(); }));
    QCoro::Task<Json> task = CommonToJson(text);
    EXPECT_EQ(task.isReady(), k.atOnce) << k.size;
    gate.release(static_cast<int>(busy.size()));
    for (auto& f : busy) f.waitForFinished();
    const Json value = test::Await(std::move(task));
    ASSERT_TRUE(value.is_array()) << k.size;
    EXPECT_EQ(value[0].get<std::string>().size(), k.size - 4) << k.size;
  }
}

TEST(CommonToJson, AMalformedTextFailsOnBothPaths) {
  for (size_t n : {size_t{10}, kJsonWorkerThreshold + 10}) {
    std::string text = ListOfSize(n);
    text.pop_back();
    EXPECT_THROW(test::Await(CommonToJson(text)), Json::parse_error) << n;
  }
}

// What the coroutine would do with its owner's members once resumed.
QCoro::Task<int> ReadOwnerAfter(const Owner& owner, QCoro::Task<int>& work, bool& reached) {
  const int v = co_await Owned(owner, work);
  reached = true;
  co_return v;
}

TEST(Owned, AWorkerThatEndsAfterItsOwnerWentNeverResumesTheOwnersCode) {
  struct Case {
    const char* name;
    bool object;  // a QObject owner, else a shared flag
    bool gone;    // the owner went while the worker was held
    bool fails;   // the worker throws
  } cases[] = {
      {"object gone", true, true, false},      {"flag gone", false, true, false},
      {"object gone, failed", true, true, true}, {"flag gone, failed", false, true, true},
      {"object kept", true, false, false},     {"flag kept", false, false, false},
      {"flag kept, failed", false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto object = std::make_unique<QObject>();
    auto flag = std::make_shared<bool>(true);
    const Owner owner = k.object ? Owner(object.get()) : Owner(flag);
    test::HeldWorkers held;
    const bool fails = k.fails;
    QCoro::Task<int> work = RunOnWorker([fails] {
      if (fails) throw std::runtime_error("refused");
      return 7;
    });
    bool reached = false;
    QCoro::Task<int> task = ReadOwnerAfter(owner, work, reached);
    if (k.gone) {
      object.reset();
      flag.reset();
    }
    held.Release();
    if (k.gone) {
      EXPECT_THROW(test::Await(std::move(task)), OwnerGone);
      EXPECT_FALSE(reached);
    } else if (k.fails) {
      EXPECT_THROW(test::Await(std::move(task)), std::runtime_error);
      EXPECT_FALSE(reached);
    } else {
      EXPECT_EQ(test::Await(std::move(task)), 7);
      EXPECT_TRUE(reached);
    }
  }
}

// A worker's result (a profile, the groups of a large listing) reaches the
// caller without a copy: the future keeps its own while the caller's lives.
TEST(RunOnWorker, TheResultReachesTheCallerUncopied) {
  struct Counted {
    explicit Counted(int* copies) : copies(copies) {}
    Counted(const Counted& o) : copies(o.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted& o) {
      copies = o.copies;
      ++*copies;
      return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;
    int* copies;
  };
  int copies = 0;
  const Counted got = test::Await(RunOnWorker([&copies] { return Counted(&copies); }));
  EXPECT_EQ(got.copies, &copies);
  EXPECT_EQ(copies, 0);
}

}  // namespace
}  // namespace talvane::core
