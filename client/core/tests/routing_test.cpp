// Replies matched to their requests, pushed events fanned out, and the
// waits that bound both; no core is needed here.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <regex>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include "client/common/completer.hpp"
#include "client/core/core_event.hpp"
#include "client/core/core_service.hpp"
#include "client/core/tests/await.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::core {
namespace {

using test::Await;

using namespace std::chrono_literals;

// Runs a nested event loop for d, so queued deliveries and timers get their turn; it ends on time
// alone, whether or not anything happened.
void Spin(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}

// Flattens each event to one string, so a single vector comparison checks kind, content and order,
// and also that nothing extra came.
struct Recorder : CoreEventListener {
  std::vector<std::string> seen;
  bool throwOnLog = false;
  void onLog(const Log& l) override {
    seen.push_back("log:" + l.payload);
    // Thrown after the entry is stored, so a failing listener still shows that it was called.
    if (throwOnLog) throw std::runtime_error("listener fault");
  }
  void onDelay(const Delay& d) override {
    // An absent value is written as "none", which keeps it apart from a delay of 0.
    seen.push_back("delay:" + d.name + ":" + (d.value ? std::to_string(*d.value) : "none"));
  }
  void onLoaded(const std::string& n) override { seen.push_back("loaded:" + n); }
  void onCrash(const std::string& m) override { seen.push_back("crash:" + m); }
};

TEST(Completer, BoundedWaitAndGateReopening) {
  Completer<int> c;
  // Takes the completer by value: the copy must share its state with c, or the second wait would
  // not see the 7.
  auto timedOut = [](Completer<int> c) -> QCoro::Task<std::optional<int>> { co_return co_await c.Wait(30ms); };
  EXPECT_EQ(Await(timedOut(c)), std::nullopt);
  c.Complete(7);
  // The first value wins: a second Complete returns false and the 7 stays. The earlier time-out
  // did not use the completer up either.
  EXPECT_FALSE(c.Complete(8));
  EXPECT_EQ(Await(timedOut(c)), 7);

  // A waiter that came while the gate was closed is let through by the
  // next opening, however often it closed in between.
  Gate g;
  bool through = false;
  auto waiter = [](Gate& g, bool& through) -> QCoro::Task<void> {
    co_await g.Wait();
    through = true;
  };
  // A QCoro task runs at once up to its first suspension, so the waiter is already inside Wait
  // when Close is called.
  auto t = waiter(g, through);
  g.Close();
  Spin(10ms);
  EXPECT_FALSE(through);
  g.Open();
  Await(std::move(t));
  EXPECT_TRUE(through);
  g.Close();
  EXPECT_FALSE(g.IsOpen());
}

QCoro::Task<void> Fails() {
  // Suspends once, so the exception is thrown from a resumed coroutine and not during the first
  // call.
  co_await QCoro::sleepFor(1ms);
  throw std::runtime_error("inner");
}
// Carries the exception out of the handler as a pointer and throws it again afterwards, since
// co_await is not allowed inside a catch block; the type must survive the trip.
QCoro::Task<void> Rethrows() {
  std::exception_ptr failure;
  try {
    co_await Fails();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

TEST(Completer, FailuresOfNestedTasksReachTheWaiter) {
  EXPECT_THROW(Await(Rethrows()), std::runtime_error);
}

TEST(RequestId, MethodMicrosAndEightLetters) {
  std::string id = MakeRequestId("getProxies");
  EXPECT_TRUE(std::regex_match(id, std::regex("getProxies#[0-9]{16}[a-z]{8}"))) << id;
  // Two ids made back to back can share a microsecond, so the letters have to tell them apart.
  EXPECT_NE(MakeRequestId("x"), MakeRequestId("x"));
}

// 44 characters ending in one '=' is the base64 length of 32 bytes: 4 * ceil(32 / 3) = 44. The
// accepted alphabet is the URL-safe one. Reading throws before the first Rotate and again after
// Clear.
TEST(CoreIpcAuthTest, FortyFourCharactersAndClearedReadFails) {
  CoreIpcAuth a;
  EXPECT_THROW(a.SessionAuth(), std::logic_error);
  std::string s = a.Rotate();
  EXPECT_EQ(s.size(), 44u);
  EXPECT_EQ(s.back(), '=');
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="), std::string::npos);
  EXPECT_NE(a.Rotate(), s);
  a.Clear();
  try {
    a.SessionAuth();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Core IPC auth not initialized");
  }
}

TEST(EventHub, DispatchOrderFailuresAndDisposal) {
  auto& hub = coreEventManager();
  // The hub is shared by the whole process and is given pointers to recorders on the stack, so the
  // test resets it before and after use.
  hub.ResetForTest();
  Recorder first, second;
  first.throwOnLog = true;
  hub.AddListener(&first);
  hub.AddListener(&second);
  hub.SendEvent({CoreEventType::kLog, Json{{"LogLevel", "info"}, {"Payload", "one"}}});
  hub.SendEvent({CoreEventType::kDelay, Json{{"name", "a"}, {"url", "u"}}});
  // Data of the wrong shape leaves no entry and must not stop the kLoaded event behind it.
  hub.SendEvent({CoreEventType::kDelay, "not an object"});
  hub.SendEvent({CoreEventType::kLoaded, "prov"});
  // Nothing is delivered inside SendEvent.
  EXPECT_TRUE(second.seen.empty());
  Spin(20ms);
  // The second recorder has "log:one" too, although the first threw on that same event.
  std::vector<std::string> want{"log:one", "delay:a:none", "loaded:prov"};
  EXPECT_EQ(first.seen, want);
  EXPECT_EQ(second.seen, want);

  hub.Dispose();
  // Disposing twice is harmless; afterwards a new listener and a new event have no effect, so the
  // list keeps its three entries.
  hub.Dispose();
  hub.AddListener(&second);
  hub.SendEvent({CoreEventType::kCrash, kCoreDone});
  Spin(20ms);
  EXPECT_EQ(second.seen, want);
  hub.ResetForTest();
}

// A service whose pipe no core ever connects to.
struct Unconnected : ::testing::Test {
  // Declared before the service, so the directory outlives it: members are destroyed in reverse
  // order.
  testsupport::TempDir dir{"core-routing"};
  CoreService service{CoreServiceOptions{"/nonexistent/TalvaneCore", dir.Path(), dir.Join("p.sock"), nullptr}};
};

TEST_F(Unconnected, RepliesAreRoutedByIdAndEventsByEmptyId) {
  auto& hub = coreEventManager();
  hub.ResetForTest();
  Recorder rec;
  hub.AddListener(&rec);
  // Unknown ids, unknown methods and unknown codes change nothing.
  service.HandleResult(Json{{"method", "getIsInit"}, {"id", "nobody"}, {"data", true}, {"code", 0}});
  // An unknown method or code throws, while a well-formed reply with an unknown id is dropped
  // silently.
  EXPECT_THROW(service.HandleResult(Json{{"method", "noSuch"}, {"id", ""}}), ReadError);
  EXPECT_THROW(service.HandleResult(Json{{"method", "getIsInit"}, {"id", "x"}, {"code", 5}}), ReadError);
  service.HandleResult(
      Json{{"method", "message"}, {"id", ""}, {"data", {{"type", "delay"}, {"data", {{"name", "n"}, {"url", "u"}, {"value", 12}}}}}});
  Spin(20ms);
  // Only the message with the empty id arrives, its inner type choosing the callback and its value
  // 12 ending the entry.
  EXPECT_EQ(rec.seen, std::vector<std::string>{"delay:n:12"});
  hub.ResetForTest();
}

TEST_F(Unconnected, RequestWithoutCoreGivesNoValueAfterThePreWait) {
  ASSERT_TRUE(service.Init());
  auto start = std::chrono::steady_clock::now();
  auto v = Await(service.Invoke(ActionMethod::kGetIsInit, nullptr));
  EXPECT_EQ(v, std::nullopt);
  // Bounded from below only, with 100 ms of slack for a timer that fires a little early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, CoreService::kPreWait - 100ms);
}

TEST_F(Unconnected, AChildThatCannotStartEndsTheStartWithOneCrashEvent) {
  auto& hub = coreEventManager();
  hub.ResetForTest();
  Recorder rec;
  hub.AddListener(&rec);
  ASSERT_TRUE(service.Init());
  EXPECT_FALSE(Await(service.Start()));
  Spin(20ms);
  // Comparing the whole list also catches a second crash event from the same failed start.
  EXPECT_EQ(rec.seen, std::vector<std::string>{"crash:core done"});
  hub.ResetForTest();
}

}  // namespace
}  // namespace talvane::core
