#include "core/kernel/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/kernel/common/convert/report.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/timefmt.hpp"

namespace ostrel::log {

namespace {

// Skipped share links are warnings of the kernel log wherever it is linked.
[[maybe_unused]] const bool kConverterReportsHere = [] {
  convert::SetSkippedLinkReporter([](std::string_view text) { Warnln("%s", text); });
  return true;
}();

struct Stream {
  std::shared_ptr<queue::Chan<Event>> source;
  std::shared_ptr<observable::Observable<Event>> obs;
};

// The stream and its forwarding thread, made on first use and never closed.
Stream& TheStream() {
  static Stream* s = [] {
    auto* st = new Stream;
    // No room: every call hands its event over and waits until taken.
    auto [tx, rx] = queue::NewChan<Event>(0);
    st->source = tx;
    st->obs = observable::NewObservable<Event>(rx);
    // Exceptions that escape a task root go to the log from now on.
    rt::SetFaultReporter([](std::string_view name, std::string_view what) {
      Errorln("[Runtime] task %s failed: %s", name, what);
    });
    return st;
  }();
  return *s;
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

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

void WriteConsole(std::string_view level, std::string_view message) {
  std::string line = FormatConsoleLine(level, message, std::chrono::system_clock::now(), ColorForced());
  std::lock_guard lk(ConsoleMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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

class singLogger final : public ContextLogger {
 public:
  explicit singLogger(bool infoToDebug) : infoToDebug_(infoToDebug) {}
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

nlohmann::ordered_json Event::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["LogLevel"] = LogLevel.String();
  j["Payload"] = Payload;
  return j;
}

Subscription Subscribe() {
  Subscribers& s = TheSubscribers();
  std::lock_guard lk(s.mu);
  // The stream is never closed, so this cannot fail.
  Subscription sub = TheStream().obs->Subscribe().first;
  s.set.insert(sub);
  s.count.store(s.set.size(), std::memory_order_release);
  return sub;
}

void UnSubscribe(const Subscription& sub) {
  Subscribers& s = TheSubscribers();
  std::lock_guard lk(s.mu);
  TheStream().obs->UnSubscribe(sub);
  s.set.erase(sub);
  s.count.store(s.set.size(), std::memory_order_release);
}

bool Wanted(LogLevel level) {
  return TheSubscribers().count.load(std::memory_order_acquire) > 0 || level.Int() >= Level().Int();
}

void SetLevel(LogLevel level) { Threshold().store(level.Int(), std::memory_order_relaxed); }
LogLevel Level() { return LogLevel(Threshold().load(std::memory_order_relaxed)); }

void print(const Event& e) {
  if (e.LogLevel.Int() < Level().Int()) return;
  WriteConsole(ConsoleLevel(e.LogLevel), e.Payload);
}

void Log(LogLevel level, std::string message) {
  if (!Wanted(level)) return;
  Event e{level, std::move(message)};
  TheStream().source->Send(e);
  print(e);
}

void Fatal(std::string message) {
  WriteConsole("fatal", message);
  std::fflush(nullptr);
  std::_Exit(1);
}

ContextLogger& SingLogger() {
  static singLogger l(false);
  return l;
}

ContextLogger& SingInfoToDebugLogger() {
  static singLogger l(true);
  return l;
}

}  // namespace ostrel::log
