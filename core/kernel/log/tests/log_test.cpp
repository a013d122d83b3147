/*
 * Exercises the log through its public calls: level texts, the console line's format, the event
 * stream, threshold and backlog, the adapters and the fatal exit. Stream tests collect events in a
 * Reader, whose thread empties the queue while the test logs, and then compare what arrived. The
 * threshold, the subscriptions and the dropped-line count belong to the whole process, so a test
 * that changes the level ends with INFO again and gives up its subscriptions. Console lines are
 * queued, so FlushConsole has to come before captured output is inspected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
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
  // The subscription exists before the thread starts, so an event logged right after construction
  // is not missed.
  Reader() : sub_(Subscribe()), thread_([this] { Run(); }) {}
  ~Reader() {
    // Closing the queue makes Receive come back empty, which ends Run; joining first would wait
    // forever.
    UnSubscribe(sub_);
    thread_.join();
  }
  // Waits (generously) until n events have arrived.
  std::vector<Event> WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    // A timeout is not reported: the caller gets whatever has arrived, which may be fewer or more
    // than n events, and checks the size itself.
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
  // Declared last because members are built in declaration order: Run may use the others as soon
  // as the thread starts.
  std::thread thread_;
};

TEST(LogLevel, Texts) {
  LogLevel l(7);
  EXPECT_EQ(l.AsTextForm(), "unknown");
  // The text of an unnamed level is not accepted back, and neither is the short form warn; Warning
  // and INFO below show that capitals do no harm.
  EXPECT_EQ(l.SetFromText("unknown").Text(), "invalid log-level: unknown");
  EXPECT_EQ(l.SetFromText("warn").Text(), "invalid log-level: warn");
  EXPECT_EQ(l.SetFromText("").Text(), "invalid log-level: ");
  ASSERT_FALSE(l.SetFromText("Warning"));
  EXPECT_EQ(l, LogLevel::WARNING);
  ASSERT_FALSE(l.SetFromText("INFO"));
  EXPECT_EQ(l, LogLevel::INFO);
  EXPECT_EQ(LogLevel(LogLevel::SILENT).String(), "silent");
}

TEST(Event, Json) {
  Event e{LogLevel::WARNING, "x"};
  EXPECT_EQ(e.AsJSON().dump(), R"({"LogLevel":"warning","Payload":"x"})");
  EXPECT_EQ(e.Type(), "warning");
}

TEST(Console, LineFormat) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'781'000'000)) + 120ms;
  std::string line = FormatConsoleLine("info", "hello \"there\"\nnext", at, false);
  // time="...000000000+hh:mm" level=info msg="..."
  ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line;
  // The line's first dot starts the fraction of the second, so ten characters from there are the
  // dot and nine digits: 120 ms gives .120000000.
  std::size_t dot = line.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(line.substr(dot, 10), ".120000000") << "nine digits, trailing zeros kept";
  // The message's own line feed is written as a backslash and an n, so one event stays one line
  // and the only real line feed ends it.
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
  // A line still queued when the capture ends would be written to the real standard output and be
  // missing from out.
  ASSERT_TRUE(FlushConsole(20s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("quiet"), std::string::npos);
  EXPECT_NE(out.find("level=warning msg=\"loud two\""), std::string::npos) << out;

  SetLevel(LogLevel::SILENT);
  testing::internal::CaptureStdout();
  Errorln("hidden");
  ASSERT_TRUE(FlushConsole(20s));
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
  // Keeps these lines off the console; Debugln still publishes them because Reader a makes the
  // level wanted.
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
  ASSERT_TRUE(FlushConsole(20s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("msg="), std::string::npos);
  auto ev = r.WaitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Payload, "");
}

// A subscriber that stops reading stalls no log call: what does not fit in
// its queue is dropped for it alone, and once it reads again a warning with
// the count stands where the lines are missing.
TEST(Stream, FullSubscriberDropsAndCountsWithoutStallingLogging) {
  SetLevel(LogLevel::SILENT);
  Reader keepsUp;
  Subscription stalled = Subscribe();
  auto logging = std::async(std::launch::async, [&] {
    // In rounds that the reader takes in full, so it keeps up.
    for (int i = 0; i < 500; ++i) {
      Debugln("line %d", i);
      // After i = 99 this waits for 100 events, after i = 199 for 200. At most 100 are ever
      // waiting, half of what the queue holds.
      if (i % 100 == 99) keepsUp.WaitFor(static_cast<std::size_t>(i) + 1);
    }
  });
  ASSERT_EQ(logging.wait_for(40s), std::future_status::ready) << "a full queue must not stall logging";
  auto all = keepsUp.WaitFor(500);
  ASSERT_EQ(all.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(all[i].Payload, "line " + std::to_string(i));

  for (int i = 0; i < 200; ++i) {
    auto e = stalled.ReceiveFor(20s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Payload, "line " + std::to_string(i));
  }
  // Room alone does not bring the warning: it is queued with the next event, so the emptied queue
  // stays empty until Debugln runs.
  EXPECT_EQ(stalled.TryReceive(), std::nullopt);
  Debugln("after");
  auto note = stalled.ReceiveFor(20s);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->LogLevel, LogLevel::WARNING);
  EXPECT_EQ(note->Payload, "[Log] subscriber fell behind, dropped 300 log lines");
  auto after = stalled.ReceiveFor(20s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Payload, "after");
  EXPECT_EQ(keepsUp.WaitFor(501).size(), 501u) << "the note goes to the stalled subscriber only";

  UnSubscribe(stalled);
  EXPECT_TRUE(stalled.Closed());
  UnSubscribe(stalled);  // twice does nothing
  SetLevel(LogLevel::INFO);
}

// Standard output that nobody reads stalls no log call: lines beyond the
// backlog are dropped and counted, and once it is read again the count is
// printed where they are missing, the later lines after it.
TEST(Console, UnreadStandardOutputDropsAndCounts) {
  // Earlier console lines and buffered stdio text must be out before the descriptor is swapped, or
  // they would land in the pipe among this test's lines.
  ASSERT_TRUE(FlushConsole(20s));
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);

  const std::uint64_t before = ConsoleDropped();
  SetLevel(LogLevel::DEBUG);
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < 3000; ++i) Debugln("console %d", i);
  });
  // Kept for later instead of asserted here, since leaving the test now would leave standard
  // output pointing at the pipe.
  const bool finished = logging.wait_for(20s) == std::future_status::ready;

  // Read it again, then put standard output back.
  std::string out;
  std::thread reader([&, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  // With the backlog written, the count covers the whole burst, so it is taken after this flush
  // and before the next line is logged.
  const bool flushed = FlushConsole(20s);
  const std::uint64_t dropped = ConsoleDropped() - before;
  Infoln("console after");
  const bool flushedAfter = FlushConsole(20s);
  SetLevel(LogLevel::INFO);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The reader stops when read returns 0, which needs every write end closed: fds[1] went early,
  // and putting standard output back closed the last one.
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(finished) << "unread standard output must not stall logging";
  ASSERT_TRUE(flushed && flushedAfter);
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(ConsoleDropped() - before, dropped) << "a console that is read again drops nothing";
  // Line by line: the kept lines in order, each gap a note with its count,
  // and the line logged after reading resumed comes last.
  std::vector<std::string> lines;
  for (std::size_t p = 0, nl; (nl = out.find('\n', p)) != std::string::npos; p = nl + 1) {
    lines.push_back(out.substr(p, nl - p));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("msg=\"console 0\""), std::string::npos) << "the first lines are kept";
  EXPECT_NE(lines.back().find("msg=\"console after\""), std::string::npos);
  const std::string notePrefix = "msg=\"[Log] console fell behind, dropped ";
  int last = -1;
  std::size_t kept = 0;
  std::uint64_t noted = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (auto p = l.find(notePrefix); p != std::string::npos) {
      EXPECT_NE(l.find(" level=warning "), std::string::npos) << l;
      noted += std::stoull(l.substr(p + notePrefix.size()));
      continue;
    }
    auto p = l.find("msg=\"console ");
    ASSERT_NE(p, std::string::npos) << l;
    // The searched prefix is 13 characters long, so the number starts at p + 13; stoi stops at the
    // closing quote.
    const int n = std::stoi(l.substr(p + 13));
    EXPECT_GT(n, last);
    last = n;
    ++kept;
  }
  EXPECT_EQ(noted, dropped);
  // Each of the 3000 lines is either printed or counted in a note: with 1000 kept, the notes must
  // add up to 2000.
  EXPECT_EQ(kept + dropped, 3000u);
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
  // If the second removal counted, the number of subscribers would be one too low and upset this
  // check or the one after the next Reader.
  EXPECT_FALSE(Wanted(LogLevel::DEBUG));
  Reader again;
  EXPECT_TRUE(Wanted(LogLevel::DEBUG));
}

TEST(Adapters, LevelsAndText) {
  Reader r;
  SetLevel(LogLevel::SILENT);
  // The adapters join values without formatting: %d stays as it is, and 3 follows without a blank
  // because its neighbour is a text. The next call gives "x1 2y", with a blank only between the
  // two numbers.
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
  // The block runs in a child process, so its exit does not end the test run. The live Reader
  // checks that a subscriber does not hold up the exit, and the empty pattern accepts whatever is
  // on standard error.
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
  // Reading ends when the child exits, because the parent has closed its own write end; with that
  // open, read would wait forever.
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
