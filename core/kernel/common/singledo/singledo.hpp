// Coalesces one unkeyed piece of work and reuses its finished outcome for a
// fixed wait period (measured on the monotonic clock). A failure returned by
// the work is reused like a value. A work that throws gives every request of
// its run the same error value and nothing is kept.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/singleflight/singleflight.hpp"

namespace ostrel::singledo {

template <class T>
class Single {
 public:
  // now: the monotonic clock, replaceable for tests.
  explicit Single(Duration wait, std::function<TimePoint()> now = [] { return Clock::now(); })
      : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // (value, error, shared). fn returns errors::Result<T>.
  template <class F>
  std::tuple<T, Error, bool> Do(F&& fn) {
    auto [c, kept] = Begin();
    if (kept) return {kept->val, kept->err, true};
    if (!c.second) {
      while (c.first->done->Receive()) {
      }
      return {c.first->val, c.first->err, true};
    }
    try {
      auto [v, e] = fn();
      c.first->val = std::move(v);
      c.first->err = std::move(e);
    } catch (...) {
      c.first->err = singleflight::NewPanicError(std::current_exception());
      c.first->raised = true;
    }
    End(c.first);
    return {c.first->val, c.first->err, false};
  }

  // As Do for a coroutine work (fn returns Task<errors::Result<T>>); the
  // requests that join a run suspend instead of blocking their thread.
  template <class F>
  Task<std::tuple<T, Error, bool>> DoAsync(F fn) {
    auto [c, kept] = Begin();
    if (kept) co_return std::tuple<T, Error, bool>{kept->val, kept->err, true};
    if (!c.second) {
      while (co_await c.first->done->AsyncReceive()) {
      }
      co_return std::tuple<T, Error, bool>{c.first->val, c.first->err, true};
    }
    try {
      auto [v, e] = co_await fn();
      c.first->val = std::move(v);
      c.first->err = std::move(e);
    } catch (...) {
      c.first->err = singleflight::NewPanicError(std::current_exception());
      c.first->raised = true;
    }
    End(c.first);
    co_return std::tuple<T, Error, bool>{c.first->val, c.first->err, false};
  }

  // Forgets the run in progress and the kept outcome.
  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

  // Requests waiting for the run in progress (for tests).
  std::int64_t Joined() {
    std::lock_guard lk(mux_);
    return call_ ? call_->joined : 0;
  }

 private:
  struct Call {
    std::shared_ptr<queue::Chan<std::monostate>> done = std::make_shared<queue::Chan<std::monostate>>(0);
    T val{};
    Error err;
    bool raised = false;
    std::int64_t joined = 0;
  };
  struct Kept {
    T val;
    Error err;
    TimePoint time;
  };

  // ((call, this request runs it), kept outcome to answer with).
  std::pair<std::pair<std::shared_ptr<Call>, bool>, std::optional<Kept>> Begin() {
    std::lock_guard lk(mux_);
    if (result_ && now_() - result_->time < wait_) return {{nullptr, false}, result_};
    result_.reset();
    if (call_) {
      ++call_->joined;
      return {{call_, false}, std::nullopt};
    }
    call_ = std::make_shared<Call>();
    return {{call_, true}, std::nullopt};
  }

  void End(const std::shared_ptr<Call>& c) {
    c->done->Close();
    std::lock_guard lk(mux_);
    if (call_ == c) {
      call_.reset();
      if (!c->raised) result_ = Kept{c->val, c->err, now_()};
    }
  }

  std::mutex mux_;
  Duration wait_;
  std::function<TimePoint()> now_;
  std::shared_ptr<Call> call_;
  std::optional<Kept> result_;
};

template <class T>
std::unique_ptr<Single<T>> NewSingle(Duration wait) {
  return std::make_unique<Single<T>>(wait);
}

}  // namespace ostrel::singledo
