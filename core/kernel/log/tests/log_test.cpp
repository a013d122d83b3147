#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/kernel/log/log.hpp"

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;

// Reads a subscription in a thread of its own, as every subscriber must.
class Reader {
 public:
  Reader() : sub_(Subscribe()), thread_([this] { Run(); }) {}
  ~Reader() {
    UnSubscribe(sub_);
    thread_.join();
  }
  // Waits (generously) until n events have arrived.
  std::vector<Event> WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  void Run() {
    while (auto e = sub_.Receive()) {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(*e));
      cv_.notify_all();
    }
  }
  Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::thread thread_;
};

TEST(LogLevel, Texts) {
  LogLevel l(7);
  EXPECT_EQ(l.MarshalText(), "unknown");
  EXPECT_EQ(l.UnmarshalText("unknown").Text(), "invalid log-level: unknown");
  EXPECT_EQ(l.UnmarshalText("warn").Text(), "invalid log-level: warn");
  EXPECT_EQ(l.UnmarshalText("").Text(), "invalid log-level: ");
  ASSERT_FALSE(l.UnmarshalText("Warning"));
  EXPECT_EQ(l, LogLevel::WARNING);
  ASSERT_FALSE(l.UnmarshalText("INFO"));
  EXPECT_EQ(l, LogLevel::INFO);
  EXPECT_EQ(LogLevel(LogLevel::SILENT).String(), "silent");
}

TEST(Event, Json) {
  Event e{LogLevel::WARNING, "x"};
  EXPECT_EQ(e.MarshalJSON().dump(), R"({"LogLevel":"warning","Payload":"x"})");
  EXPECT_EQ(e.Type(), "warning");
}

TEST(Console, LineFormat) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'781'000'000)) + 120ms;
  std::string line = FormatConsoleLine("info", "hello \"there\"\nnext", at, false);
  // time="...000000000+hh:mm" level=info msg="..."
  ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line;
  std::size_t dot = line.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(line.substr(dot, 10), ".120000000") << "nine digits, trailing zeros kept";
  EXPECT_NE(line.find("\" level=info msg=\"hello \\\"there\\\"\\nnext\"\n"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  std::string bare = FormatConsoleLine("warning", "a-b.c/d@e^f_g+h", at, false);
  EXPECT_NE(bare.find(" level=warning msg=a-b.c/d@e^f_g+h\n"), std::string::npos) << bare;
  std::string empty = FormatConsoleLine("error", "", at, false);
  EXPECT_EQ(empty.find("msg="), std::string::npos);
  EXPECT_TRUE(empty.ends_with(" level=error\n"));

  std::string colored = FormatConsoleLine("warning", "m", at, true);
  EXPECT_NE(colored.find("WARN"), std::string::npos);
  EXPECT_EQ(colored.find("level="), std::string::npos);
}

TEST(Stream, SubscribersSeeEveryLevelConsoleFiltersByThreshold) {
  Reader a, b;
  SetLevel(LogLevel::WARNING);
  testing::internal::CaptureStdout();
  Infoln("quiet %d", 1);
  Warnln("loud %s", "two");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("quiet"), std::string::npos);
  EXPECT_NE(out.find("level=warning msg=\"loud two\""), std::string::npos) << out;

  SetLevel(LogLevel::SILENT);
  testing::internal::CaptureStdout();
  Errorln("hidden");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SetLevel(LogLevel::INFO);

  for (Reader* r : {&a, &b}) {
    auto ev = r->WaitFor(3);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].LogLevel, LogLevel::INFO);
    EXPECT_EQ(ev[0].Payload, "quiet 1");
    EXPECT_EQ(ev[1].Payload, "loud two");
    EXPECT_EQ(ev[2].LogLevel, LogLevel::ERROR);
  }
}

TEST(Stream, LateSubscriberSeesOnlyLaterEvents) {
  Reader a;
  SetLevel(LogLevel::SILENT);
  Debugln("first");
  Reader b;
  Debugln("second");
  SetLevel(LogLevel::INFO);
  EXPECT_EQ(a.WaitFor(2).size(), 2u);
  auto eb = b.WaitFor(1);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(eb[0].Payload, "second");
}

TEST(Stream, EmptyMessage) {
  Reader r;
  testing::internal::CaptureStdout();
  Infoln("");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("msg="), std::string::npos);
  auto ev = r.WaitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Payload, "");
}

TEST(Stream, FullSubscriberStallsLogging) {
  SetLevel(LogLevel::SILENT);
  Subscription stalled = Subscribe();
  for (int i = 0; i < 200; ++i) Debugln("fill %d", i);
  std::atomic<bool> done{false};
  std::thread caller([&] {
    // The forwarding task holds the 201st while the queue is full; the 202nd
    // then waits for the hand-over, and so would the 203rd.
    Debugln("201st");
    Debugln("202nd");
    Debugln("203rd");
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load()) << "the queue is full, so logging waits";
  ASSERT_TRUE(stalled.Receive());  // frees one place: exactly one more event goes through
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  // Drain in a thread of its own, then unsubscribe from here.
  std::thread drain([&] {
    while (stalled.Receive()) {
    }
  });
  caller.join();
  EXPECT_TRUE(done.load());
  UnSubscribe(stalled);
  drain.join();
  EXPECT_TRUE(stalled.Closed());
  UnSubscribe(stalled);  // twice does nothing
  SetLevel(LogLevel::INFO);
}

// Lines below the threshold cost nothing while nobody subscribes, and reach
// a subscriber again the moment there is one.
TEST(Stream, WantedFollowsThresholdAndSubscribers) {
  SetLevel(LogLevel::INFO);
  EXPECT_FALSE(Wanted(LogLevel::DEBUG));
  EXPECT_TRUE(Wanted(LogLevel::WARNING));
  {
    Reader r;
    EXPECT_TRUE(Wanted(LogLevel::DEBUG));
    Debugln("seen %d", 1);
    auto ev = r.WaitFor(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Payload, "seen 1");
  }
  EXPECT_FALSE(Wanted(LogLevel::DEBUG));
  Subscription s = Subscribe();
  UnSubscribe(s);
  UnSubscribe(s);  // a second removal does not count twice
  EXPECT_FALSE(Wanted(LogLevel::DEBUG));
  Reader again;
  EXPECT_TRUE(Wanted(LogLevel::DEBUG));
}

TEST(Adapters, LevelsAndText) {
  Reader r;
  SetLevel(LogLevel::SILENT);
  SingLogger().Info("rate 50%d", 3);
  SingInfoToDebugLogger().Info("x", 1, 2, "y");
  SingLogger().TraceContext(nullptr, 1.5, true);
  SingLogger().Warn("w");
  SingInfoToDebugLogger().ErrorContext(0, "e");
  SetLevel(LogLevel::INFO);
  auto ev = r.WaitFor(5);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].Payload, "rate 50%d3");
  EXPECT_EQ(ev[0].LogLevel, LogLevel::INFO);
  EXPECT_EQ(ev[1].Payload, "x1 2y");
  EXPECT_EQ(ev[1].LogLevel, LogLevel::DEBUG);
  EXPECT_EQ(ev[2].Payload, "1.5 true");
  EXPECT_EQ(ev[2].LogLevel, LogLevel::DEBUG);
  EXPECT_EQ(ev[3].LogLevel, LogLevel::WARNING);
  EXPECT_EQ(ev[4].LogLevel, LogLevel::ERROR);
}

TEST(FatalDeathTest, WritesAndExits) {
  SetLevel(LogLevel::SILENT);
  EXPECT_EXIT(
      {
        Reader r;
        Fatalln("Can't load MMDB: %s", "gone");
      },
      testing::ExitedWithCode(1), "");
  SetLevel(LogLevel::INFO);
}

TEST(FatalDeathTest, LinePrintedEvenWhenSilent) {
  // The child's standard output goes to a pipe that the parent reads.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    SetLevel(LogLevel::SILENT);
    Fatalln("restarting: %s", "now");
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("level=fatal msg=\"restarting: now\""), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::log
