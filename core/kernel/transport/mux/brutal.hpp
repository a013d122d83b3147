// TCP Brutal on a multiplexed connection: the client opens one stream to
// the exchange name and sends the rate it can receive; the server answers
// with its own (or a refusal), and each side then sends at the lower of its
// upload rate and the peer's receive rate through the kernel's "brutal"
// congestion control.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::mux {

inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";
// Rates below this (bytes per second) are refused at set-up.
inline constexpr std::uint64_t kBrutalMinSpeedBps = 65536;
// The congestion window as a multiple of rate x RTT, in tenths.
inline constexpr std::uint32_t kBrutalCwndGain = 15;

struct BrutalOptions {
  bool enabled = false;
  std::uint64_t sendBps = 0;
  std::uint64_t receiveBps = 0;
};

// "brutal: invalid upload speed" / "brutal: invalid download speed" for
// rates under the minimum; nothing when Brutal is off.
Error CheckBrutal(const BrutalOptions& o);

// Switches the TCP socket under conn to Brutal at sendBps bytes per second.
// Fails when no socket is reachable ("brutal: nested multiplexing is not
// supported") or the kernel refuses; the socket then keeps its congestion
// control.
Error SetBrutal(net::Conn& conn, std::uint64_t sendBps);

// The socket's congestion control name, "" when unknown (for tests and logs).
std::string CongestionControl(net::Conn& conn);

}  // namespace ostrel::transport::mux
