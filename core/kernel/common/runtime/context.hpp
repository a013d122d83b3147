// Cancellation scopes with deadlines. A context ends when it is cancelled,
// when its deadline passes or when its parent ends; its error then tells why.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = std::uint64_t;

  // The root context: never ends.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d);
  // A child that carries one value under `key` (the address of a tag object);
  // it ends with its parent.
  static ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<void> value);

  // The value under key, from this context or the nearest parent that has it.
  std::shared_ptr<void> Value(const void* key) const;

  ~Context();

  // Nil while the context lives; Canceled() or ContextDeadline() once it ended.
  Error Err() const;
  bool Done() const { return !Err().IsNil(); }
  // The earliest deadline of this context and its parents.
  std::optional<TimePoint> Deadline() const;

  // Runs fn once when the context ends: at once, in this thread, when it has
  // ended already. The id is 0 in that case.
  CallbackId AfterFunc(std::function<void()> fn);
  // Unregisters a callback. False when it has started already (or never was).
  bool Stop(CallbackId id);

  // Completes when the context ends.
  Task<void> Wait();

  void Cancel(const Error& why);

  Context() = default;  // use the factories

 private:
  void Attach(const ContextPtr& parent);
  // Under mu_: sets the deadline's timer, once; ends a context whose
  // deadline passed with no timer set.
  void ArmLocked();
  void EndIfPassedLocked() const;

  mutable std::mutex mu_;
  mutable Error err_;
  std::optional<TimePoint> deadline_;
  CallbackId next_id_ = 1;
  // The first callback, often the only one, is kept inline (id 0: none), and
  // only while no other waits: callbacks run in the order they came.
  std::pair<CallbackId, std::function<void()>> first_{0, nullptr};
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  ContextPtr parent_;
  const void* key_ = nullptr;
  std::shared_ptr<void> value_;
  CallbackId parent_cb_ = 0;
  struct TimerBox;
  std::shared_ptr<TimerBox> timer_;
  // Where the timer of a deadline of this context's own goes; null without one.
  asio::io_context* timerIo_ = nullptr;
};

}  // namespace ostrel
