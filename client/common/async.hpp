// Bounded waits and repeats for coroutines on the UI loop. Their timers come
// from a TimerHost, so tests run them on a fake clock.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/common/timing.hpp"

namespace talvane {

// Completes c only while it is still pending; a later value is dropped.
template <class T>
bool SafeComplete(Completer<T>& c, T value) {
  return c.Complete(std::move(value));
}

// Resumes after the given time on the host's clock.
inline QCoro::Task<> Sleep(Millis after, TimerHost& host = QtTimers()) {
  Completer<Unit> done;
  host.Start(after, [done]() mutable { done.Complete(Unit{}); });
  co_await done.Wait();
}

namespace async_detail {

template <class T>
using Outcome = std::variant<T, std::exception_ptr>;

template <class T>
QCoro::Task<> Forward(QCoro::Task<T> task, Completer<Outcome<T>> out) {
  try {
    T value = co_await std::move(task);
    out.Complete(Outcome<T>(std::in_place_index<0>, std::move(value)));
  } catch (...) {
    out.Complete(Outcome<T>(std::in_place_index<1>, std::current_exception()));
  }
}

}  // namespace async_detail

inline constexpr Millis kDefaultCallTimeout{180000};
// The clean-up runs this long after the deadline, so a reply that just made
// it is handled before its call is forgotten.
inline constexpr Millis kTimeoutCleanupDelay{300};

// The task's result when it arrives within timeout, else onTimeout's value.
// cleanup runs once, kTimeoutCleanupDelay after the deadline, either way.
// An error of the task in time reaches the caller.
template <class T>
QCoro::Task<T> WithTimeout(QCoro::Task<T> task, std::function<T()> onTimeout, std::function<void()> cleanup,
                           Millis timeout = kDefaultCallTimeout, TimerHost& host = QtTimers()) {
  using Out = async_detail::Outcome<T>;
  Completer<Out> out;
  async_detail::Forward<T>(std::move(task), out);
  auto deadline = host.Start(timeout, [out, onTimeout = std::move(onTimeout)]() mutable {
    if (!out.IsCompleted()) out.Complete(Out(std::in_place_index<0>, onTimeout()));
  });
  host.Start(timeout + kTimeoutCleanupDelay, [cleanup = std::move(cleanup)] {
    if (cleanup) cleanup();
  });
  std::optional<Out> r = co_await out.Wait();
  host.Cancel(deadline);
  if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
  co_return std::get<0>(std::move(*r));
}

inline constexpr int kRetryAttempts = 3;
inline constexpr Millis kRetryDelay{200};

// Runs makeTask until shouldRetry no longer holds for its result, at most
// three times with a pause between; then fails with "retry error". An error
// of the task reaches the caller unchanged.
template <class F, class P>
auto Retry(F makeTask, P shouldRetry, TimerHost& host = QtTimers()) -> decltype(makeTask()) {
  for (int attempt = 1;; ++attempt) {
    auto result = co_await makeTask();
    if (!shouldRetry(result)) co_return result;
    if (attempt == kRetryAttempts) throw std::runtime_error("retry error");
    co_await Sleep(kRetryDelay, host);
  }
}

}  // namespace talvane
