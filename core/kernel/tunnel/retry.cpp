/*
 * Matches a dial error against the stop list, skipping empty entries.
 */
#include "core/kernel/tunnel/retry.hpp"

#include <algorithm>

namespace ostrel::tunnel {

bool shouldStopRetry(const Error& err, const std::vector<Error>& stops) {
  return std::any_of(stops.begin(), stops.end(), [&](const Error& s) { return s && err.Is(s); });
}

}  // namespace ostrel::tunnel
