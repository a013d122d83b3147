// RFC 3339 timestamps with nanoseconds in the local zone.
#pragma once

#include <chrono>
#include <string>

namespace ostrel::utils {

// "2006-01-02T15:04:05.999999999+07:00". With trimZeros the fraction drops its
// trailing zeros (and the dot when nothing is left); otherwise it always has
// nine digits.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool trimZeros);
// The same text appended to out.
void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t, bool trimZeros);

}  // namespace ostrel::utils
