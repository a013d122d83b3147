// Work that must happen at most once: a re-armable guard, and functions that
// run their body once and keep its outcome, a raised failure included.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrel::once {

// Runs a function once until Reset. A run counts as ended also when the
// function raised; the failure passes on to that caller of Do. Calling Do of
// the same guard from inside its function deadlocks.
class OnceGuard {
 public:
  OnceGuard() = default;
  OnceGuard(const OnceGuard&) = delete;
  OnceGuard& operator=(const OnceGuard&) = delete;

  template <std::invocable F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire) == 1) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed) != 0) return;
    // Set on the way out, raised or not, after the run's effects.
    struct MarkDone {
      std::atomic<std::uint32_t>& done;
      ~MarkDone() { done.store(1, std::memory_order_release); }
    } mark{done_};
    std::invoke(std::forward<F>(f));
  }

  bool Done() const noexcept { return done_.load(std::memory_order_acquire) == 1; }

  // Re-arms the guard; waits for a run in progress to finish.
  void Reset() {
    std::lock_guard lock(mu_);
    done_.store(0, std::memory_order_release);
  }

 private:
  std::atomic<std::uint32_t> done_{0};
  std::mutex mu_;
};

namespace detail {
template <class F>
struct FuncState {
  OnceGuard guard;
  std::optional<F> body;
  bool valid = false;
  std::exception_ptr failure;
};

template <class T, class F>
struct ValueState : FuncState<F> {
  std::optional<T> result;
};

// Runs the body through the guard. The body is dropped after a normal return;
// a failure is kept and raised in the first caller at once.
template <class State, class Call>
void RunOnce(State& st, Call&& call) {
  st.guard.Do([&] {
    try {
      call();
      st.body.reset();
      st.valid = true;
    } catch (...) {
      st.failure = std::current_exception();
      throw;
    }
  });
  if (!st.valid) std::rethrow_exception(st.failure);
}
}  // namespace detail

// A function that runs `body` at most once, however often and from however many
// threads it is called; callers during the run wait for it. When the body
// raised, every call raises that same failure. Copies share the one state.
template <class F>
  requires std::invocable<std::decay_t<F>&>
std::function<void()> OnceFunc(F&& body) {
  using Body = std::decay_t<F>;
  auto st = std::make_shared<detail::FuncState<Body>>();
  st->body.emplace(std::forward<F>(body));
  return [st] { detail::RunOnce(*st, [&] { std::invoke(*st->body); }); };
}

// A function that computes `body`'s value on first use and returns that same
// value ever after; a failure of the first run is raised on every call.
template <class T, class F>
  requires(!std::is_void_v<T>) && std::is_invocable_r_v<T, std::decay_t<F>&>
std::function<T()> OnceValue(F&& body) {
  using Body = std::decay_t<F>;
  auto st = std::make_shared<detail::ValueState<T, Body>>();
  st->body.emplace(std::forward<F>(body));
  return [st]() -> T {
    detail::RunOnce(*st, [&] { st->result.emplace(std::invoke(*st->body)); });
    return *st->result;
  };
}

// The same with T taken from the body's result.
template <class F>
  requires std::invocable<std::decay_t<F>&> &&
           (!std::is_void_v<std::decay_t<std::invoke_result_t<std::decay_t<F>&>>>)
auto OnceValue(F&& body) {
  return OnceValue<std::decay_t<std::invoke_result_t<std::decay_t<F>&>>>(std::forward<F>(body));
}

}  // namespace ostrel::once
