// One deadline with a signal that fires when it passes. Waiters take the
// current signal and wait on the deadline's event count until it has fired; a
// fired signal stays fired, and setting a deadline again afterwards puts a
// fresh one in its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::deadline {

class PipeDeadline {
 public:
  // A signal: the generation of the deadline's signal that a waiter holds.
  using Signal = std::uint64_t;

  // `events` is notified whenever a signal fires, so one event count can
  // serve a deadline together with other conditions of its owner.
  explicit PipeDeadline(std::shared_ptr<packet::EventCount> events);
  PipeDeadline(PipeDeadline&&) noexcept = default;
  PipeDeadline& operator=(PipeDeadline&&) noexcept = default;
  ~PipeDeadline();

  // The zero time point clears the deadline; a time not in the future fires
  // the signal at once. Any thread.
  void Set(TimePoint t);
  // The current signal.
  Signal Wait() const noexcept;
  bool Fired(Signal s) const noexcept;
  // Completes once s has fired.
  Task<void> Done(Signal s) const;
  packet::EventCount& Events() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A deadline with an event count of its own.
PipeDeadline MakePipeDeadline();

}  // namespace ostrel::deadline
