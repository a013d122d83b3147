// Driving the kernel clock from a test: moves it in steps until what the
// timers do has happened, so a test takes as long as the work, not as long
// as the timers.
#pragma once

#include <chrono>

#include "core/kernel/common/runtime/clock.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::testing {

// Moves the clock by step until pred holds, looking a short while after each
// step (a timer that came due runs on another thread); at most maxSteps
// steps, their number in *taken. Whether pred held.
template <class Pred>
bool AdvanceUntil(const rt::testing::DrivenClock& clock, Pred&& pred, Duration step, int maxSteps,
                  int* taken = nullptr) {
  int steps = 0;
  bool held = false;
  for (; steps < maxSteps; ++steps) {
    held = testsupport::WaitUntil(pred, std::chrono::milliseconds(20), std::chrono::milliseconds(1));
    if (held) break;
    clock.Advance(step);
  }
  if (!held) held = testsupport::WaitUntil(pred);
  if (taken) *taken = steps;
  return held;
}

}  // namespace ostrel::testing
