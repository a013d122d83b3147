#include "core/kernel/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/kernel/common/convert/report.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/timefmt.hpp"

namespace ostrel::log {

namespace {

// Skipped share links are warnings of the kernel log wherever it is linked.
[[maybe_unused]] const bool kConverterReportsHere = [] {
  convert::SetSkippedLinkReporter([](std::string_view text) { Warnln("%s", text); });
  return true;
}();

// Console lines waiting for standard output, besides what its pipe holds.
constexpr std::size_t kConsoleBacklog = 128;

// The stream, made on first use and never closed. A log call hands its
// event to every subscriber itself: no subscriber's queue ever makes it
// wait, and a subscription sees exactly the events logged after it began.
observable::Observable<Event>& TheStream() {
  static auto* s = [] {
    auto* obs = new std::shared_ptr<observable::Observable<Event>>(
        observable::NewPublisher<Event>([](std::uint64_t missed) {
          return Event{LogLevel::WARNING, Sprintf("[Log] subscriber fell behind, dropped %d log lines", missed)};
        }));
    // Exceptions that escape a task root go to the log from now on.
    rt::SetFaultReporter([](std::string_view name, std::string_view what) {
      Errorln("[Runtime] task %s failed: %s", name, what);
    });
    return obs;
  }();
  return **s;
}

// The live subscriptions, so that Wanted can tell whether anyone listens.
struct Subscribers {
  std::mutex mu;
  std::unordered_set<Subscription> set;
  std::atomic<std::size_t> count{0};
};
Subscribers& TheSubscribers() {
  static Subscribers* s = new Subscribers;
  return *s;
}

std::atomic<std::int32_t>& Threshold() {
  static std::atomic<std::int32_t> level{LogLevel::INFO};
  return level;
}

bool ColorForced() {
  static const bool on = [] {
    const char* v = std::getenv("CLICOLOR_FORCE");
    return v && std::string_view(v) != "0";
  }();
  return on;
}

// Console lines go to standard output from a thread of their own, so a
// parent that stops reading holds up only that thread. Lines that find the
// backlog full are dropped and counted; the count is printed in their place
// once standard output takes lines again.
class Console {
 public:
  Console() { std::thread([this] { Run(); }).detach(); }

  void Push(std::string line) {
    std::lock_guard lk(mu_);
    if (lines_.size() >= kConsoleBacklog) {
      ++pending_;
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return lines_.empty() && !writing_; });
  }

  std::uint64_t Dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }

 private:
  void Run() {
    std::deque<std::string> batch;
    std::string out;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        writing_ = false;
        idle_.notify_all();
        ready_.wait(lk, [&] { return !lines_.empty(); });
        batch.swap(lines_);
        // The lines dropped came after those in the batch: the count goes
        // right behind them.
        if (pending_ > 0) {
          batch.push_back(FormatConsoleLine(
              "warning", Sprintf("[Log] console fell behind, dropped %d log lines", pending_),
              std::chrono::system_clock::now(), ColorForced()));
          pending_ = 0;
        }
        writing_ = true;
      }
      out.clear();
      for (auto& l : batch) out += l;
      batch.clear();
      WriteAll(out);
    }
  }

  // A failed write loses its lines, as a failed fwrite did.
  static void WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  std::uint64_t pending_ = 0;
  std::uint64_t dropped_ = 0;
};

Console& TheConsole() {
  static Console* c = new Console;
  return *c;
}

void WriteConsole(std::string_view level, std::string_view message) {
  TheConsole().Push(FormatConsoleLine(level, message, std::chrono::system_clock::now(), ColorForced()));
}

bool Bare(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void Pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key).push_back('=');
  out += Bare(value) ? std::string(value) : Quote(value);
}

std::string TimeText(std::chrono::system_clock::time_point at) { return utils::FormatRFC3339Nano(at, false); }

std::string_view ConsoleLevel(LogLevel l) {
  switch (l) {
    case LogLevel::DEBUG: return "debug";
    case LogLevel::INFO: return "info";
    case LogLevel::WARNING: return "warning";
    default: return "error";
  }
}

class SingLoggerImpl final : public ContextLogger {
 public:
  explicit SingLoggerImpl(bool infoToDebug) : infoToDebug_(infoToDebug) {}
  void Write(Op op, std::string message) override {
    LogLevel l = LogLevel::ERROR;
    switch (op) {
      case Op::Trace:
      case Op::Debug: l = LogLevel::DEBUG; break;
      case Op::Info: l = infoToDebug_ ? LogLevel::DEBUG : LogLevel::INFO; break;
      case Op::Warn: l = LogLevel::WARNING; break;
      case Op::Error:
      case Op::Fatal:
      case Op::Panic: l = LogLevel::ERROR; break;
    }
    Log(l, std::move(message));
  }

 private:
  bool infoToDebug_;
};

}  // namespace

std::string FormatConsoleLine(std::string_view level, std::string_view message,
                              std::chrono::system_clock::time_point at, bool colored) {
  std::string t = TimeText(at);
  if (colored) {
    std::string name;
    for (char c : level.substr(0, 4)) name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    std::string_view color = level == "debug"     ? "37"
                             : level == "info"    ? "36"
                             : level == "warning" ? "33"
                                                  : "31";
    return Sprintf("\x1b[%sm%s\x1b[0m[%s] %s\n", color, name, t, message);
  }
  std::string out;
  Pair(out, "time", t);
  Pair(out, "level", level);
  if (!message.empty()) Pair(out, "msg", message);
  out.push_back('\n');
  return out;
}

nlohmann::ordered_json Event::AsJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["LogLevel"] = LogLevel.String();
  j["Payload"] = Payload;
  return j;
}

Subscription Subscribe() {
  Subscribers& s = TheSubscribers();
  std::lock_guard lk(s.mu);
  // The stream is never closed, so this cannot fail.
  Subscription sub = TheStream().Subscribe().value();
  s.set.insert(sub);
  s.count.store(s.set.size(), std::memory_order_release);
  return sub;
}

void UnSubscribe(const Subscription& sub) {
  Subscribers& s = TheSubscribers();
  std::lock_guard lk(s.mu);
  TheStream().UnSubscribe(sub);
  s.set.erase(sub);
  s.count.store(s.set.size(), std::memory_order_release);
}

std::size_t SubscriberCount() { return TheSubscribers().count.load(std::memory_order_acquire); }

namespace {
thread_local bool threadMuted = false;
}  // namespace

ThreadMute::ThreadMute() : before_(std::exchange(threadMuted, true)) {}
ThreadMute::~ThreadMute() { threadMuted = before_; }

bool Wanted(LogLevel level) {
  if (threadMuted) return false;
  return TheSubscribers().count.load(std::memory_order_acquire) > 0 || level.Int() >= Level().Int();
}

void SetLevel(LogLevel level) { Threshold().store(level.Int(), std::memory_order_relaxed); }
LogLevel Level() { return LogLevel(Threshold().load(std::memory_order_relaxed)); }

std::atomic<bool>& ConsoleEcho() {
  static std::atomic<bool> on{true};
  return on;
}

void SetConsoleEcho(bool on) { ConsoleEcho().store(on, std::memory_order_relaxed); }

void print(const Event& e) {
  if (e.LogLevel.Int() < Level().Int()) return;
  if (!ConsoleEcho().load(std::memory_order_relaxed)) return;
  WriteConsole(ConsoleLevel(e.LogLevel), e.Payload);
}

void Log(LogLevel level, std::string message) {
  if (!Wanted(level)) return;
  Event e{level, std::move(message)};
  TheStream().Publish(e);
  print(e);
}

void Fatal(std::string message) {
  // Lines queued before it come first, unless standard output is stuck.
  FlushConsole(std::chrono::seconds(1));
  std::string line = FormatConsoleLine("fatal", message, std::chrono::system_clock::now(), ColorForced());
  std::fflush(nullptr);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

bool FlushConsole(std::chrono::milliseconds limit) { return TheConsole().Flush(limit); }

std::uint64_t ConsoleDropped() { return TheConsole().Dropped(); }

ContextLogger& SingLogger() {
  static SingLoggerImpl l(false);
  return l;
}

ContextLogger& SingInfoToDebugLogger() {
  static SingLoggerImpl l(true);
  return l;
}

}  // namespace ostrel::log
