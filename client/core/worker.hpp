// One task on a short-lived worker: it gets its own copy of the input, and
// what it throws reaches the awaiting caller as the same exception.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace talvane::core {

template <class T>
struct WorkerOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
QCoro::Task<T> AwaitWorker(QFuture<WorkerOutcome<T>> future) {
  WorkerOutcome<T> o = co_await future;
  if (o.error) std::rethrow_exception(o.error);
  co_return std::move(*o.value);
}

// Not a coroutine itself: g++ 12 mishandles a callable moved into a
// coroutine frame, so the callable goes to the worker before any frame.
template <class F>
QCoro::Task<std::invoke_result_t<F&>> RunOnWorker(F fn) {
  using T = std::invoke_result_t<F&>;
  QFuture<WorkerOutcome<T>> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
    WorkerOutcome<T> o;
    try {
      o.value.emplace(fn());
    } catch (...) {
      o.error = std::current_exception();
    }
    return o;
  });
  return AwaitWorker<T>(std::move(future));
}

}  // namespace talvane::core
