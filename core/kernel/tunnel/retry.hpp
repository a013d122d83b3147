// Bounded retry of outbound dials: at most ten attempts, the kernel's
// slowdown backoff between them, and a stop on errors no retry can cure.
#pragma once

#include <functional>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/slowdown/slowdown.hpp"

namespace ostrel::tunnel {

inline constexpr int kMaxDialAttempts = 10;

// The error is, or wraps, one of stops.
bool shouldStopRetry(const Error& err, const std::vector<Error>& stops);

// R carries `Conn` and `Err`. Calls attempt until it succeeds, an error in
// stops comes, ten attempts are made, or ctx ends during a wait; the result is
// the last attempt's. onError (when set) sees every failure.
// The callers await it at once, so attempt, onError and stops are only
// borrowed: no copy of them per dial.
template <class R>
Task<R> retry(ContextPtr ctx, const std::function<Task<R>(ContextPtr)>& attempt,
              const std::function<void(const Error&)>& onError, const std::vector<Error>& stops) {
  // Made at the first wait: most dials never need one.
  slowdown::SlowDownPtr slow;
  R last;
  for (int i = 0; i < kMaxDialAttempts; ++i) {
    last = co_await attempt(ctx);
    if (!last.err()) co_return last;
    if (onError) onError(last.err());
    if (shouldStopRetry(last.err(), stops) || i + 1 == kMaxDialAttempts) break;
    if (!slow) slow = slowdown::New();
    Error waited = co_await slow->Wait(ctx);
    if (waited) break;
  }
  co_return last;
}

}  // namespace ostrel::tunnel
