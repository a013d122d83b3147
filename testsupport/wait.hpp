// Waiting in tests for something another thread or process makes true: a
// short poll against a deadline, so a test takes as long as the event and
// a slow machine only costs time, not a failure.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls pred until it holds or timeout passes; whether it held. The last
// look comes after the deadline, so a predicate made true just in time
// still counts.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(pred());
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testsupport
