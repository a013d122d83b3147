// A list of registered functions; Emit starts each of them with a value, each
// in a task of its own, and does not wait for them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/utils/go.hpp"

namespace ostrel::utils {

template <class T>
class Callback;

// The handle Register returns; Close removes the function, once.
template <class T>
class CallbackCloser {
 public:
  CallbackCloser() = default;

  void Close() {
    if (!state_) return;
    std::call_once(state_->once, [this] {
      std::unique_lock lk(state_->callback->mutex_);
      state_->callback->list_.erase(state_->element);
    });
  }

 private:
  friend class Callback<T>;
  struct State {
    Callback<T>* callback;
    typename std::list<std::function<void(T)>>::iterator element;
    std::once_flag once;
  };
  explicit CallbackCloser(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A Callback is never torn down while a closer of it may still be closed.
template <class T>
class Callback {
 public:
  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  CallbackCloser<T> Register(std::function<void(T)> fn) {
    std::unique_lock lk(mutex_);
    auto it = list_.insert(list_.end(), std::move(fn));
    auto st = std::make_shared<typename CallbackCloser<T>::State>();
    st->callback = this;
    st->element = it;
    return CallbackCloser<T>(std::move(st));
  }

  void Emit(const T& value) {
    std::shared_lock lk(mutex_);
    for (const auto& fn : list_) Go([fn, value] { fn(value); }, "callback");
  }

 private:
  friend class CallbackCloser<T>;
  std::list<std::function<void(T)>> list_;
  std::shared_mutex mutex_;
};

}  // namespace ostrel::utils
