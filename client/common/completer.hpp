// A one-shot value that coroutines on the UI loop wait for, with or without
// a bound. Waiters are resumed from the event loop, never from inside
// Complete, so whoever completes is never re-entered by a waiter's code.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QTimer>

namespace talvane {

// The value of a completer that carries none.
using Unit = std::monostate;

template <class T>
class Completer {
  struct Waiter {
    std::coroutine_handle<> handle;
    bool done = false;
    std::optional<T> value;
  };
  struct State {
    std::optional<T> value;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

 public:
  bool IsCompleted() const { return state_->value.has_value(); }

  // False when it was already complete; the first value stays.
  bool Complete(T value) {
    if (state_->value) return false;
    state_->value = std::move(value);
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    for (auto& w : waiters) {
      if (w->done) continue;
      w->done = true;
      w->value = *state_->value;
      Post([w] { w->handle.resume(); });
    }
    return true;
  }

  class Awaiter {
   public:
    Awaiter(std::shared_ptr<State> s, std::optional<std::chrono::milliseconds> bound)
        : state_(std::move(s)), bound_(bound) {}
    bool await_ready() const noexcept { return state_->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) {
      waiter_ = std::make_shared<Waiter>();
      waiter_->handle = h;
      state_->waiters.push_back(waiter_);
      if (bound_) {
        // Precise: a coarse timer may fire up to 5 % early.
        QTimer::singleShot(*bound_, Qt::PreciseTimer, QCoreApplication::instance(), [w = waiter_] {
          if (w->done) return;
          w->done = true;
          w->handle.resume();
        });
      }
    }
    // None when the bound passed first.
    std::optional<T> await_resume() {
      if (!waiter_) return state_->value;
      return std::move(waiter_->value);
    }

   private:
    std::shared_ptr<State> state_;
    std::optional<std::chrono::milliseconds> bound_;
    std::shared_ptr<Waiter> waiter_;
  };

  Awaiter Wait(std::optional<std::chrono::milliseconds> bound = std::nullopt) const { return Awaiter(state_, bound); }

 private:
  template <class F>
  static void Post(F fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A state that opens and closes again (a connection): waiters wait for the
// next time it is open, however often it closed in between.
class Gate {
 public:
  bool IsOpen() const { return open_ && current_.IsCompleted(); }
  void Open() {
    open_ = true;
    current_.Complete(Unit{});
  }
  // Later waits wait for the next Open; those already waiting too.
  void Close() {
    if (!open_) return;
    open_ = false;
    current_ = Completer<Unit>();
  }
  // True once open; false when the bound passed first.
  Completer<Unit>::Awaiter Wait(std::optional<std::chrono::milliseconds> bound = std::nullopt) const {
    return current_.Wait(bound);
  }

 private:
  bool open_ = false;
  Completer<Unit> current_;
};

}  // namespace talvane
