// One SNTP exchange (RFC 4330): a client request over UDP and the server's
// answer, giving the clock offset and the server's transmit time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/ntp/time.hpp"

namespace ostrel::ntp {

inline constexpr std::size_t kPacketSize = 48;

struct QueryResult {
  // Positive: the local clock is behind the server.
  std::chrono::nanoseconds ClockOffset{0};
  WallTime TransmitTime{};  // the server's transmit time
  Error Err;
};

// Sends one request to server (an IP address with its port, or a host name
// for a dialer that resolves it) through the dialer; the answer must echo the
// request's transmit timestamp. Bounded by ctx only.
Task<QueryResult> Query(ContextPtr ctx, proxydialer::SingDialerPtr dialer, net::Addr server);

// NTP timestamps (seconds since 1900 in 32.32 fixed point) and back; the
// era is picked as RFC 4330 describes (a clear top bit means after 2036).
std::uint64_t ToNtpTime(WallTime t);
WallTime FromNtpTime(std::uint64_t v);

}  // namespace ostrel::ntp
