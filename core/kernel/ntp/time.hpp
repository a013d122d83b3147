// The kernel's clock: local time plus the offset the NTP service measured.
// TLS validation and the time-stamped protocols read the time here.
#pragma once

#include <chrono>
#include <string>

namespace ostrel::ntp {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// The process-wide clock offset; 0 (no correction) at start.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

// The local time plus the offset; exactly the local time when it is 0.
WallTime Now();

// "1m30.5s", "2s", "12.345ms", "0s": hours, minutes and seconds with a
// fraction, or below one second ms, µs or ns with a fraction.
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace ostrel::ntp
