// The kernel's log: every call publishes one Event on the process-wide log
// stream, whatever its level, and then queues a console line when the level
// passes the threshold. No call waits for a reader: neither for a
// subscriber nor for whoever reads standard output.
//
// A subscriber reads its queue in a task or thread of its own until the
// queue is closed, and unsubscribes from another one. Events that find its
// queue full (200 waiting) are dropped for it alone; once there is room it
// gets a warning "[Log] subscriber fell behind, dropped N log lines" in
// their place. The console does the same with its own backlog: "[Log]
// console fell behind, dropped N log lines".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/observable/observable.hpp"
#include "core/kernel/log/level.hpp"

namespace ostrel::log {

struct Event {
  log::LogLevel LogLevel;
  std::string Payload;
  // The text of the event's level.
  std::string Type() const { return LogLevel.String(); }
  // {"LogLevel": "<level text>", "Payload": "..."}
  nlohmann::ordered_json AsJSON() const;
};

using Subscription = observable::Subscription<Event>;

// A new subscription whose queue holds 200 events.
Subscription Subscribe();
// Removes the subscription and closes its queue; an unknown one is ignored.
void UnSubscribe(const Subscription& sub);
// How many subscriptions are live.
std::size_t SubscriberCount();

void SetLevel(LogLevel level);
LogLevel Level();

// Publishes the event and prints it when it passes the threshold.
void Log(LogLevel level, std::string message);
// Whether an event of this level would reach anyone: a subscriber or the
// console. An event nobody can see is neither formatted nor published, so
// hot paths do not pay for their debug lines.
bool Wanted(LogLevel level);
// While one lives, the events of its thread go nowhere: work done only to
// try something out (an apply's look at listener settings) logs nothing.
class ThreadMute {
 public:
  ThreadMute();
  ~ThreadMute();
  ThreadMute(const ThreadMute&) = delete;
  ThreadMute& operator=(const ThreadMute&) = delete;

 private:
  bool before_;
};
// Queues the console line for an event that passes the threshold.
void print(const Event& e);
// Whether events are also written to the console (on by default). Off while
// a client receives every event with its level over the pipe: the client
// also logs the core's output, so a console copy would show each line twice.
void SetConsoleEcho(bool on);
// Waits up to limit until every queued console line is written; false when
// standard output did not take them in time.
bool FlushConsole(std::chrono::milliseconds limit);
// Console lines dropped so far because standard output was not read.
std::uint64_t ConsoleDropped();

template <class... A>
void Debugln(CheckedFormat<A...> format, const A&... args) {
  if (!Wanted(LogLevel::DEBUG)) return;
  Log(LogLevel::DEBUG, Sprintf(format, args...));
}
template <class... A>
void Infoln(CheckedFormat<A...> format, const A&... args) {
  if (!Wanted(LogLevel::INFO)) return;
  Log(LogLevel::INFO, Sprintf(format, args...));
}
template <class... A>
void Warnln(CheckedFormat<A...> format, const A&... args) {
  if (!Wanted(LogLevel::WARNING)) return;
  Log(LogLevel::WARNING, Sprintf(format, args...));
}
template <class... A>
void Errorln(CheckedFormat<A...> format, const A&... args) {
  if (!Wanted(LogLevel::ERROR)) return;
  Log(LogLevel::ERROR, Sprintf(format, args...));
}

// Writes a "fatal" console line whatever the threshold, after the queued
// lines (waiting for them at most a second), publishes nothing and ends the
// process with exit code 1.
[[noreturn]] void Fatal(std::string message);
template <class... A>
[[noreturn]] void Fatalln(CheckedFormat<A...> format, const A&... args) {
  Fatal(Sprintf(format, args...));
}

// One console line (with its line feed): time, level and msg pairs, or the
// coloured form. Exposed for the console writer's tests.
std::string FormatConsoleLine(std::string_view level, std::string_view message,
                              std::chrono::system_clock::time_point at, bool colored);

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

// The values in their natural forms, with a blank between two neighbours
// when neither is a text; per-cent signs are plain characters.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    constexpr bool text = detail::kIsText<T>;
    if (!first && !text && !prevText) out.push_back(' ');
    if constexpr (text) out.append(std::string_view(a));
    else out += Sprintf("%v", a);
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

// The protocol libraries' logger interface. The Context variants take a
// request context, which the kernel's adapters ignore.
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;

  template <class... A> void Trace(const A&... a) { Write(Op::Trace, Sprint(a...)); }
  template <class... A> void Debug(const A&... a) { Write(Op::Debug, Sprint(a...)); }
  template <class... A> void Info(const A&... a) { Write(Op::Info, Sprint(a...)); }
  template <class... A> void Warn(const A&... a) { Write(Op::Warn, Sprint(a...)); }
  template <class... A> void Error(const A&... a) { Write(Op::Error, Sprint(a...)); }
  template <class... A> void Fatal(const A&... a) { Write(Op::Fatal, Sprint(a...)); }
  template <class... A> void Panic(const A&... a) { Write(Op::Panic, Sprint(a...)); }
  template <class Ctx, class... A> void TraceContext(const Ctx&, const A&... a) { Trace(a...); }
  template <class Ctx, class... A> void DebugContext(const Ctx&, const A&... a) { Debug(a...); }
  template <class Ctx, class... A> void InfoContext(const Ctx&, const A&... a) { Info(a...); }
  template <class Ctx, class... A> void WarnContext(const Ctx&, const A&... a) { Warn(a...); }
  template <class Ctx, class... A> void ErrorContext(const Ctx&, const A&... a) { Error(a...); }
  template <class Ctx, class... A> void FatalContext(const Ctx&, const A&... a) { Fatal(a...); }
  template <class Ctx, class... A> void PanicContext(const Ctx&, const A&... a) { Panic(a...); }

  enum class Op { Trace, Debug, Info, Warn, Error, Fatal, Panic };
  virtual void Write(Op op, std::string message) = 0;
};

// The adapter values: the first logs Info at info, the second at debug.
ContextLogger& SingLogger();
ContextLogger& SingInfoToDebugLogger();

}  // namespace ostrel::log
