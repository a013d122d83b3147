// Runs a coroutine to completion from a test's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::testing {

// Runs t on a fresh strand of the kernel's io_context and waits for it.
template <class T>
T RunTask(Task<T> t) {
  auto fut = asio::co_spawn(rt::NewStrand(), std::move(t), asio::use_future);
  return fut.get();
}

template <class T, class E>
T RunTask(const E& ex, Task<T> t) {
  auto fut = asio::co_spawn(ex, std::move(t), asio::use_future);
  return fut.get();
}

namespace detail {
struct TickerState {
  bool done = false;
  int ticks = 0;
  std::exception_ptr raised;
};
inline Task<void> Tick(std::shared_ptr<TickerState> st, Duration every, std::function<void(int)> onTick) {
  while (!st->done) {
    co_await rt::Sleep(every);
    if (st->done) break;
    ++st->ticks;
    if (onTick) onTick(st->ticks);
  }
}
template <class T>
Task<void> RunThenStop(Task<T> t, std::shared_ptr<TickerState> st, std::shared_ptr<std::optional<T>> out) {
  try {
    T v = co_await std::move(t);
    out->emplace(std::move(v));
  } catch (...) {
    st->raised = std::current_exception();
  }
  st->done = true;
}
}  // namespace detail

// Runs t on a private io_context driven by the calling thread alone, next
// to a task that wakes every `every`: t's result, and how often that task
// got to run while t was under way. A t that blocks its thread starves it.
// onTick, when given, runs on that task with the count so far.
template <class T>
std::pair<T, int> RunBesideTicker(Task<T> t, Duration every = std::chrono::milliseconds(5),
                                  std::function<void(int)> onTick = {}) {
  asio::io_context ioc;
  auto st = std::make_shared<detail::TickerState>();
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ioc, detail::Tick(st, every, std::move(onTick)), asio::detached);
  asio::co_spawn(ioc, detail::RunThenStop(std::move(t), st, out), asio::detached);
  ioc.run();
  if (st->raised) std::rethrow_exception(st->raised);
  return {std::move(out->value()), st->ticks};
}

}  // namespace ostrel::testing
