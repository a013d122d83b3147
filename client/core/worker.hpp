// One task on a short-lived worker: it gets its own copy of the input, and
// what it throws reaches the awaiting caller as the same exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"

namespace talvane::core {

// Held through a pointer: the future keeps its result while the awaiting
// side takes a copy of it, and a result (a profile, the groups) can be large.
template <class T>
struct WorkerOutcome {
  std::shared_ptr<T> value;
  std::exception_ptr error;
};

template <class T>
QCoro::Task<T> AwaitWorker(QFuture<WorkerOutcome<T>> future) {
  WorkerOutcome<T> o = co_await future;
  if (o.error) std::rethrow_exception(o.error);
  co_return std::move(*o.value);
}

// How many tasks went to workers so far (tests wait for one on its way).
inline std::atomic<uint64_t> workerTasksStarted{0};

// Not a coroutine itself: g++ 12 mishandles a callable moved into a
// coroutine frame, so the callable goes to the worker before any frame.
template <class F>
QCoro::Task<std::invoke_result_t<F&>> RunOnWorker(F fn) {
  using T = std::invoke_result_t<F&>;
  ++workerTasksStarted;
  QFuture<WorkerOutcome<T>> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
    WorkerOutcome<T> o;
    try {
      o.value = std::make_shared<T>(fn());
    } catch (...) {
      o.error = std::current_exception();
    }
    return o;
  });
  return AwaitWorker<T>(std::move(future));
}

// JSON texts of this many bytes or more are decoded on a worker, so that the
// UI loop does not stall on them.
inline constexpr size_t kJsonWorkerThreshold = 51200;

inline QCoro::Task<Json> DecodeJsonHere(std::string text) { co_return Json::parse(text); }

// Not a coroutine: a shorter text is decoded before this returns. A
// malformed text fails the await with the decoder's error.
inline QCoro::Task<Json> CommonToJson(std::string text) {
  if (text.size() < kJsonWorkerThreshold) return DecodeJsonHere(std::move(text));
  return RunOnWorker([text = std::move(text)] { return Json::parse(text); });
}

}  // namespace talvane::core
