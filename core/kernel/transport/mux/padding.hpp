// Frame padding of a multiplexed connection: each direction's first 16
// writes go out as records (data length, padding length, data, padding) so
// that the sizes of the opening exchange say little; later bytes pass as
// they are.
#pragma once

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::mux {

inline constexpr int kPaddedRecords = 16;
// Each padded record carries 256 to 767 bytes of padding.
inline constexpr std::size_t kMinPadding = 256, kPaddingSpread = 512;

// A padding length drawn from that range.
std::size_t RandomPadding();

net::ConnPtr NewPaddingConn(net::ConnPtr conn);

}  // namespace ostrel::transport::mux
