// One job of a batch or a race: a coroutine that gives a Result, or a plain
// call that runs on the blocking pool.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::rt {

// A job that throws fails with failText; the fault is still reported under
// who (a string literal).
template <class T, class F>
Task<errors::Result<T>> RunJob(F fn, std::string_view who, const char* failText) {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, Task<errors::Result<T>>>) {
      co_return co_await fn();
    } else {
      // Made outside the co_await expression: g++ 12 may destroy argument
      // temporaries of such an expression twice.
      auto offloaded = Offload(std::move(fn));
      co_return co_await std::move(offloaded);
    }
  } catch (...) {
    ReportFault(who, std::current_exception());
  }
  co_return errors::Result<T>{T{}, Error::New(failText)};
}

}  // namespace ostrel::rt
