// Exponential backoff with jitter and a consecutive-failure counter: after
// more than ten failures in a row, each attempt first waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::slowdown {

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, ostrel::Duration min, ostrel::Duration max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  double Factor = 0;        // 2 when 0 or less
  bool Jitter = false;
  ostrel::Duration Min{};   // 100 ms when 0 or less
  ostrel::Duration Max{};   // 10 s when 0 or less

  // The delay for attempt number n.
  ostrel::Duration ForAttempt(double n) const;
  // The delay for the current count; counts one attempt.
  ostrel::Duration Duration();
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }

 private:
  std::atomic<std::uint64_t> attempt_{0};
};

class SlowDown {
 public:
  SlowDown(double factor, bool jitter, ostrel::Duration min, ostrel::Duration max)
      : backoff(factor, jitter, min, max) {}

  // Sleeps the backoff's next delay; the context's error when it ends first.
  Task<Error> Wait(ContextPtr ctx);

  std::atomic<std::int64_t> errTimes{0};
  Backoff backoff;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

// Min 10 ms, Max 1 s, Factor 2, with jitter.
SlowDownPtr New();

// Runs action (a callable giving Task<R>, R with an `Err` member) under the
// slowdown: waits first after more than ten failures in a row; a failure
// counts, a success resets both counters.
template <class R, class F>
Task<R> Do(SlowDownPtr s, ContextPtr ctx, F action) {
  if (s->errTimes.load() > 10) {
    if (Error e = co_await s->Wait(ctx)) {
      R failed{};
      failed.err() = e;
      co_return failed;
    }
  }
  R r = co_await action();
  if (r.err()) {
    s->errTimes.fetch_add(1);
  } else {
    s->errTimes.store(0);
    s->backoff.Reset();
  }
  co_return r;
}

}  // namespace ostrel::slowdown
