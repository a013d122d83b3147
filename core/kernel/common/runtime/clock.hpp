// The kernel's steady clock and its timer: every deadline, keep-alive, idle
// timeout, retry and handshake limit of the kernel reads this clock, so a
// test can move it forward and reach a timer without waiting for it.
//
// In the program the clock is the system's steady clock plus a shift that
// stays 0: one relaxed load beside steady_clock::now, no indirect call.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

namespace rt::detail {
// Nanoseconds the tests moved the clock forward; it never goes back, so the
// clock stays monotonic.
inline std::atomic<std::int64_t> clockShift{0};
// Set while a test drives the clock: timers then look at the clock again
// every few milliseconds, wherever they wait.
inline std::atomic<int> clockDriven{0};
}  // namespace rt::detail

struct KernelClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<KernelClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(rt::detail::clockShift.load(std::memory_order_relaxed)));
  }
};

using Clock = KernelClock;
using TimePoint = Clock::time_point;  // the zero time point means "no deadline"
using Duration = Clock::duration;

namespace rt::detail {
// A reactor sleeps until its earliest timer as the clock read when it was
// armed; while a test drives the clock it sleeps at most this long, so a
// move forward is seen on every io_context, the test's own ones too.
inline constexpr Duration kDrivenWaitCap = std::chrono::milliseconds(5);

struct ClockWaitTraits {
  static Duration to_wait_duration(const Duration& d) { return Cap(d); }
  static Duration to_wait_duration(const TimePoint& t) {
    const TimePoint now = Clock::now();
    if (t <= now) return Duration::zero();
    return Cap(t - now);
  }
  static Duration Cap(Duration d) {
    if (clockDriven.load(std::memory_order_relaxed) == 0 || d < kDrivenWaitCap) return d;
    return kDrivenWaitCap;
  }
};
}  // namespace rt::detail

// The kernel's timer: use it, not asio::steady_timer, so that it fires when
// a test moves the clock.
using Timer = boost::asio::basic_waitable_timer<Clock, rt::detail::ClockWaitTraits>;

namespace rt::testing {

// Moves the kernel clock forward by d and wakes the runtime's io_contexts,
// so the timers now due fire at once (each on its own thread, soon after the
// call returns). A test then waits for what the timers do.
void AdvanceClock(Duration d);

// Held by a test that moves the clock: timers armed on any io_context while
// it lives notice a move within a few milliseconds.
class DrivenClock {
 public:
  DrivenClock() { detail::clockDriven.fetch_add(1, std::memory_order_relaxed); }
  ~DrivenClock() { detail::clockDriven.fetch_sub(1, std::memory_order_relaxed); }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;
  void Advance(Duration d) const { AdvanceClock(d); }
};

}  // namespace rt::testing
}  // namespace ostrel
