// The kernel's wall clock: local time plus an offset that the NTP service
// measures. It sits this low so that certificate checks in any layer read
// the same time as the time-stamped protocols.
#pragma once

#include <chrono>

namespace ostrel::clock {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

// The local time plus the offset; exactly the local time when it is 0.
WallTime Now();

}  // namespace ostrel::clock
