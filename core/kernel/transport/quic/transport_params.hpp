// QUIC transport parameters (the TLS extension's body).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/kernel/transport/quic/packet.hpp"

namespace ostrel::transport::quic {

struct TransportParams {
  std::optional<ConnectionId> originalDcid;
  std::uint64_t maxIdleTimeoutMs = 0;
  std::optional<std::array<std::uint8_t, 16>> statelessResetToken;
  std::uint64_t maxUdpPayloadSize = 65527;
  std::uint64_t initialMaxData = 0;
  std::uint64_t initialMaxStreamDataBidiLocal = 0;
  std::uint64_t initialMaxStreamDataBidiRemote = 0;
  std::uint64_t initialMaxStreamDataUni = 0;
  std::uint64_t initialMaxStreamsBidi = 0;
  std::uint64_t initialMaxStreamsUni = 0;
  std::uint64_t ackDelayExponent = 3;
  std::uint64_t maxAckDelayMs = 25;
  bool disableActiveMigration = false;
  std::uint64_t activeConnectionIdLimit = 2;
  std::optional<ConnectionId> initialScid;
  std::optional<ConnectionId> retryScid;
  std::uint64_t maxDatagramFrameSize = 0;  // 0: datagrams not supported
};

std::vector<std::uint8_t> EncodeTransportParams(const TransportParams& p);
// Nothing when malformed or when a value is out of its range (a transport
// parameter error for the caller).
std::optional<TransportParams> DecodeTransportParams(Bytes b);

}  // namespace ostrel::transport::quic
