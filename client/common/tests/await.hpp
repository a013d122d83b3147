// Runs a task to its end on a local event loop and returns its value or
// rethrows its failure. QCoro's own waitFor never returns for a task that
// throws, so the tests use this. A task still running at the bound fails the
// test with the caller's place instead of hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

namespace talvane::test {

inline constexpr std::chrono::milliseconds kAwaitBound = std::chrono::seconds(30);

namespace detail {
// Shared with the driver, which outlives a timed-out Await.
template <class T>
struct State {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  QEventLoop* loop = nullptr;
};
template <>
struct State<void> {
  std::exception_ptr error;
  bool done = false;
  QEventLoop* loop = nullptr;
};

template <class T>
QCoro::Task<void> Drive(QCoro::Task<T> task, std::shared_ptr<State<T>> s) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
    } else {
      s->value.emplace(co_await task);
    }
  } catch (...) {
    s->error = std::current_exception();
  }
  s->done = true;
  if (s->loop) s->loop->quit();
}
}  // namespace detail

template <class T>
T Await(QCoro::Task<T> task, std::chrono::milliseconds bound = kAwaitBound,
        std::source_location where = std::source_location::current()) {
  auto s = std::make_shared<detail::State<T>>();
  // An unfinished driver is detached when this goes, not destroyed.
  auto driver = detail::Drive<T>(std::move(task), s);
  if (!s->done) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    s->loop = &loop;
    const QDeadlineTimer deadline(bound);
    // exec also returns when the application is told to quit.
    while (!s->done && !deadline.hasExpired()) {
      timer.start(std::max<qint64>(deadline.remainingTime(), 1));
      loop.exec();
    }
    s->loop = nullptr;
  }
  if (!s->done)
    throw std::runtime_error(std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                             ": the awaited task did not finish within " + std::to_string(bound.count()) + " ms");
  if (s->error) std::rethrow_exception(s->error);
  if constexpr (!std::is_void_v<T>) return std::move(*s->value);
}

}  // namespace talvane::test
