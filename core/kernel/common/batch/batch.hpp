// Runs keyed jobs, each in a task of its own on the kernel's io_context, at
// most n at a time when a concurrency limit is set. Records each job's
// outcome and the first failure, and cancels the batch's context at the
// first failure. Waiting for a token happens inside the job's task, so Go
// never blocks its caller.
//
// A job returns Task<errors::Result<T>>, or is a plain function returning
// errors::Result<T>, which then runs on the blocking pool.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/queue/async_semaphore.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/job.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::batch {

// The first failed job.
struct Error {
  std::string Key;
  ostrel::Error Err;
};

struct Settings {
  std::int64_t concurrency = 0;  // 0: unlimited
};
struct Option {
  std::function<void(Settings&)> apply;
};
// At most n jobs run at a time.
inline Option WithConcurrencyNum(std::int64_t n) {
  return {[n](Settings& s) { s.concurrency = n; }};
}

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  template <class F>
  void Go(std::string key, F fn) {
    wg_.Add(1);
    rt::Spawn(rt::IoContext().get_executor(), Run(this->shared_from_this(), std::move(key), std::move(fn)), "batch");
  }

  // Waits for every job started so far; the results and the first failure.
  std::pair<std::unordered_map<std::string, errors::Result<T>>, std::optional<Error>> WaitAndGetResult() {
    wg_.Wait();
    std::lock_guard lk(mux_);
    return {result_, err_};
  }
  Task<std::pair<std::unordered_map<std::string, errors::Result<T>>, std::optional<Error>>> AsyncWaitAndGetResult() {
    co_await wg_.AsyncWait();
    std::lock_guard lk(mux_);
    co_return std::pair<std::unordered_map<std::string, errors::Result<T>>, std::optional<Error>>{result_, err_};
  }

 private:
  template <class U, class... O>
  friend std::pair<std::shared_ptr<Batch<U>>, ContextPtr> New(const ContextPtr& ctx, O... opts);

  Batch() = default;

  template <class F>
  static Task<void> Run(std::shared_ptr<Batch> b, std::string key, F fn) {
    if (b->slots_) co_await b->slots_->Acquire();
    // Made outside the co_await expression: g++ 12 may destroy argument
    // temporaries of such an expression twice.
    auto job = rt::RunJob<T>(std::move(fn), "batch", "batch job failed");
    ostrel::errors::Result<T> out = co_await std::move(job);
    if (out.err()) {
      std::call_once(b->once_, [&] {
        {
          std::lock_guard lk(b->mux_);
          b->err_ = Error{key, out.err()};
        }
        if (b->cancel_) b->cancel_();
      });
    }
    {
      std::lock_guard lk(b->mux_);
      b->result_[key] = std::move(out);
    }
    if (b->slots_) b->slots_->Release();
    b->wg_.Done();
  }

  std::unordered_map<std::string, errors::Result<T>> result_;
  std::unique_ptr<queue::AsyncSemaphore> slots_;  // null: unlimited
  queue::WaitGroup wg_;
  std::mutex mux_;
  std::optional<Error> err_;
  std::once_flag once_;
  CancelFunc cancel_;
};

// A new batch and a cancellable child of ctx, which the first failure ends.
template <class T, class... O>
std::pair<std::shared_ptr<Batch<T>>, ContextPtr> New(const ContextPtr& ctx, O... opts) {
  auto [child, cancel] = Context::WithCancel(ctx);
  std::shared_ptr<Batch<T>> b(new Batch<T>());
  Settings s;
  (opts.apply(s), ...);
  if (s.concurrency > 0) b->slots_ = std::make_unique<queue::AsyncSemaphore>(static_cast<std::size_t>(s.concurrency));
  b->cancel_ = cancel;
  return {b, child};
}

}  // namespace ostrel::batch
