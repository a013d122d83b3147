// Transport error codes and the timing constants the connection's parts share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel/transport/quic/congestion/controller.hpp"

namespace ostrel::transport::quic {

// Transport error codes (RFC 9000 20.1).
inline constexpr std::uint64_t kNoError = 0x00, kInternalError = 0x01, kFlowControlError = 0x03,
                               kStreamLimitError = 0x04, kStreamStateError = 0x05, kFinalSizeError = 0x06,
                               kFrameEncodingError = 0x07, kTransportParameterError = 0x08,
                               kConnectionIdLimitError = 0x09, kProtocolViolation = 0x0a, kApplicationError = 0x0c,
                               kCryptoBufferExceeded = 0x0d, kKeyUpdateError = 0x0e, kAeadLimitReached = 0x0f;

inline constexpr std::size_t kMinInitialSize = 1200;
// What we announce for our own ACKs.
inline constexpr std::uint64_t kAckDelayExponent = 3;
inline constexpr congestion::Time kMaxAckDelay = 25 * congestion::kMillisecond;
// Before any sample (RFC 9002 6.2.2).
inline constexpr congestion::Time kInitialRtt = 333 * congestion::kMillisecond;
// ACK ranges we keep and report per space.
inline constexpr std::size_t kMaxAckRanges = 32;
// DATAGRAM frames queued each way before the oldest is dropped.
inline constexpr std::size_t kMaxDatagramQueue = 1024;
// ECN codepoints of the IP header.
inline constexpr std::uint8_t kEct0 = 2, kEct1 = 1, kCe = 3;

}  // namespace ostrel::transport::quic
