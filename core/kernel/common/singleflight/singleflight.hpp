// Call coalescing by key: while a run for a key is in progress, every further
// request for that key waits for it and gets its outcome. With StoreResult a
// finished outcome stays and answers later requests until it is forgotten.
//
// A work function returns errors::Result<T>. A work that throws gives every
// request of its run the same error value (see NewPanicError); nothing is
// rethrown and the process never ends because of it.
#pragma once

#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::singleflight {

// The error that stands for a failure raised inside a work: its text is the
// raised value's text, an empty line and the stack text (empty here). When
// the raised value was itself an Error, that error is wrapped.
Error NewPanicError(std::exception_ptr raised);

// What a DoChan queue receives.
template <class T>
struct Outcome {
  T Val{};
  Error Err;
  bool Shared = false;
};

template <class T>
class Group {
 public:
  explicit Group(bool storeResult = false) : st_(std::make_shared<State>()) { st_->storeResult = storeResult; }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn once for all concurrent requests with this key: (value, error,
  // shared), shared being true when more than one request took part.
  template <class F>
  std::tuple<T, Error, bool> Do(const std::string& key, F&& fn) {
    std::unique_lock lk(st_->mu);
    if (!st_->m) st_->m = std::make_unique<Calls>();
    if (auto it = st_->m->find(key); it != st_->m->end()) {
      auto c = it->second;
      ++c->dups;
      lk.unlock();
      c->Wait();
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<Call>();
    st_->m->emplace(key, c);
    lk.unlock();
    try {
      auto [v, e] = fn();
      c->val = std::move(v);
      c->err = std::move(e);
    } catch (...) {
      c->err = NewPanicError(std::current_exception());
    }
    const bool shared = Finish(st_, key, c);
    return {c->val, c->err, shared};
  }

  // Starts a run in a task of its own, or joins the one in progress; the
  // queue receives exactly one Outcome. fn is a plain function (run on the
  // blocking pool) or returns Task<errors::Result<T>> (run on the kernel's
  // io_context). Read the queue with Receive or AsyncReceive.
  template <class F>
  queue::Receiver<Outcome<T>> DoChan(const std::string& key, F fn) {
    auto [ch, rx] = queue::NewChan<Outcome<T>>(1);
    std::unique_lock lk(st_->mu);
    if (!st_->m) st_->m = std::make_unique<Calls>();
    if (auto it = st_->m->find(key); it != st_->m->end()) {
      auto c = it->second;
      ++c->dups;
      if (c->finished) {
        // A kept outcome: answer at once.
        ch->Send(Outcome<T>{c->val, c->err, true});
      } else {
        c->chans.push_back(ch);
      }
      return rx;
    }
    auto c = std::make_shared<Call>();
    c->chans.push_back(ch);
    st_->m->emplace(key, c);
    lk.unlock();
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_same_v<R, Task<errors::Result<T>>>) {
      rt::Spawn(rt::IoContext().get_executor(), RunTask(st_, key, c, std::move(fn)), "singleflight");
    } else {
      asio::post(rt::BlockingPool(), [st = st_, key, c, fn = std::move(fn)]() mutable {
        try {
          auto [v, e] = fn();
          c->val = std::move(v);
          c->err = std::move(e);
        } catch (...) {
          c->err = NewPanicError(std::current_exception());
        }
        Finish(st, key, c);
      });
    }
    return rx;
  }

  // The next request for key starts a new run; a run in progress still
  // answers the requests that joined it.
  void Forget(const std::string& key) {
    std::lock_guard lk(st_->mu);
    if (st_->m) st_->m->erase(key);
  }

  void Reset() {
    std::lock_guard lk(st_->mu);
    st_->m.reset();
  }

  // Requests that joined the call now held for key (for tests).
  std::int64_t Joined(const std::string& key) const {
    std::lock_guard lk(st_->mu);
    if (!st_->m) return 0;
    auto it = st_->m->find(key);
    return it == st_->m->end() ? 0 : it->second->dups;
  }

 private:
  struct Call {
    std::shared_ptr<queue::Chan<std::monostate>> done = std::make_shared<queue::Chan<std::monostate>>(0);
    T val{};
    Error err;
    std::int64_t dups = 0;
    bool finished = false;
    std::vector<std::shared_ptr<queue::Chan<Outcome<T>>>> chans;
    void Wait() {
      while (done->Receive()) {
      }
    }
  };
  using Calls = std::unordered_map<std::string, std::shared_ptr<Call>>;
  struct State {
    std::mutex mu;
    std::unique_ptr<Calls> m;
    bool storeResult = false;
  };

  // Marks the call done, drops it unless kept, and answers its queues.
  static bool Finish(const std::shared_ptr<State>& st, const std::string& key, const std::shared_ptr<Call>& c) {
    std::lock_guard lk(st->mu);
    c->finished = true;
    c->done->Close();
    if (st->m && !st->storeResult) {
      auto it = st->m->find(key);
      if (it != st->m->end() && it->second == c) st->m->erase(it);
    }
    const bool shared = c->dups > 0;
    for (auto& ch : c->chans) ch->Send(Outcome<T>{c->val, c->err, shared});
    c->chans.clear();
    return shared;
  }

  template <class F>
  static Task<void> RunTask(std::shared_ptr<State> st, std::string key, std::shared_ptr<Call> c, F fn) {
    try {
      auto [v, e] = co_await fn();
      c->val = std::move(v);
      c->err = std::move(e);
    } catch (...) {
      c->err = NewPanicError(std::current_exception());
    }
    Finish(st, key, c);
  }

  std::shared_ptr<State> st_;
};

}  // namespace ostrel::singleflight
