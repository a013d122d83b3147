/*
 * Maintains the round-trip statistics that controllers read, derives a bandwidth from a window,
 * and aborts on a shrinking datagram size.
 */
#include "core/kernel/transport/quic/congestion/controller.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrel::transport::quic::congestion {

void RttStats::Update(Duration sample, Duration ackDelay) {
  if (sample <= 0) return;
  if (min == 0 || sample < min) min = sample;
  Duration adjusted = sample;
  // With min at 40 ms, a 50 ms sample with 15 ms delay would fall to 35, so it stays 50.
  if (sample - ackDelay >= min) adjusted = sample - ackDelay;
  latest = adjusted;
  if (smoothed == 0) {
    smoothed = adjusted;
    meanDeviation = adjusted / 2;
    return;
  }
  Duration diff = smoothed > adjusted ? smoothed - adjusted : adjusted - smoothed;
  meanDeviation = (3 * meanDeviation + diff) / 4;
  smoothed = (7 * smoothed + adjusted) / 8;
}

void DecreasedDatagramSize(ByteCount from, ByteCount to) {
  std::fprintf(stderr, "congestion BUG: decreased max datagram size from %lld to %lld\n",
               static_cast<long long>(from), static_cast<long long>(to));
  std::abort();
}

Bandwidth WindowBandwidth(ByteCount window, const RttStats* stats) {
  // Without a round trip there is no divisor, and the rate counts as unlimited.
  if (!stats || stats->smoothed == 0) return kInfiniteBandwidth;
  return static_cast<std::uint64_t>(window) * 1'000'000'000ull / static_cast<std::uint64_t>(stats->smoothed) * 8;
}

}  // namespace ostrel::transport::quic::congestion
