// Runs several attempts at once under a time limit and keeps the first
// success and the first failure. The attempts are written against the
// picker's context, which ends at the time limit, when the parent ends, or
// at the first success.
//
// An attempt returns Task<errors::Result<T>>, or is a plain function
// returning errors::Result<T>, which then runs on the blocking pool.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/job.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  template <class F>
  void Go(F fn) {
    wg_.Add(1);
    rt::Spawn(rt::IoContext().get_executor(), Run(this->shared_from_this(), std::move(fn)), "picker");
  }

  // Waits for every started attempt, ends the context and returns the first
  // successful value (T{} when none succeeded).
  T Wait() {
    wg_.Wait();
    cancel();
    std::lock_guard lk(mu_);
    return result_;
  }
  Task<T> AsyncWait() {
    co_await wg_.AsyncWait();
    cancel();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first failure recorded.
  ostrel::Error Error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Ends the context.
  void Close() {
    cancel();
  }

  const ContextPtr& Ctx() const { return ctx_; }

 private:
  template <class U>
  friend std::pair<std::shared_ptr<Picker<U>>, ContextPtr> WithTimeout(const ContextPtr& ctx, Duration timeout);

  Picker(ContextPtr ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancelFn_(std::move(cancel)) {}

  // At most once, whichever of first success, Wait or Close comes first.
  void cancel() {
    if (!cancelled_.exchange(true)) cancelFn_();
  }

  template <class F>
  static Task<void> Run(std::shared_ptr<Picker> p, F fn) {
    // Made outside the co_await expression: g++ 12 may destroy argument
    // temporaries of such an expression twice.
    auto job = rt::RunJob<T>(std::move(fn), "picker", "picker attempt failed");
    ostrel::errors::Result<T> out = co_await std::move(job);
    if (!out.err()) {
      std::call_once(p->once_, [&] {
        {
          std::lock_guard lk(p->mu_);
          p->result_ = std::move(out.value());
        }
        p->cancel();
      });
    } else {
      std::call_once(p->errOnce_, [&] {
        std::lock_guard lk(p->mu_);
        p->err_ = out.err();
      });
    }
    p->wg_.Done();
  }

  ContextPtr ctx_;
  CancelFunc cancelFn_;
  std::atomic<bool> cancelled_{false};
  queue::WaitGroup wg_;
  std::once_flag once_;
  std::once_flag errOnce_;
  std::mutex mu_;
  T result_{};
  ostrel::Error err_;
};

// A picker whose context ends after timeout, with the parent, or at the
// first success.
template <class T>
std::pair<std::shared_ptr<Picker<T>>, ContextPtr> WithTimeout(const ContextPtr& ctx, Duration timeout) {
  auto [child, cancel] = Context::WithTimeout(ctx, timeout);
  std::shared_ptr<Picker<T>> p(new Picker<T>(child, cancel));
  return {p, child};
}

}  // namespace ostrel::picker
