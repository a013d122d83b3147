// Runs a coroutine to completion from a test's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace ostrel::testing
