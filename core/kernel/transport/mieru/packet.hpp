// The mieru UDP carrier's datagram: one segment each, with a nonce of its
// own in clear, then 32 bytes of sealed metadata (the nonce as it is), the
// sealed payload when there is one (the nonce moved on by one) and clear
// random padding. The metadata carries the sender's sequence number, the
// next sequence number it expects from the peer and the room it has left,
// so every datagram acknowledges.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/transport/mieru/protocol.hpp"

namespace ostrel::transport::mieru {

// Fixed bytes of a datagram besides the payload and the padding.
inline constexpr std::size_t kPacketOverhead = kNonceSize + kSealedMetadataSize + kTagSize;
// The largest datagram the carrier sends: it fits a 1500-byte link with
// room for tunnels on the way.
inline constexpr std::size_t kMaxDatagram = 1400;

struct PacketMetadata {
  SegmentType type = SegmentType::OpenSessionRequest;
  std::uint32_t minute = 0;
  std::uint32_t sessionId = 0;
  std::uint32_t seq = 0;
  std::uint32_t unAckSeq = 0;  // the next sequence number expected from the peer
  std::uint16_t window = 0;    // segments the sender can still take in
  std::uint16_t payloadLen = 0;
  std::uint8_t paddingLen = 0;

  std::array<std::uint8_t, kMetadataSize> Encode() const;
  // nullopt for an unknown type, reserved bytes that are not zero or a
  // payload that cannot fit a datagram.
  static std::optional<PacketMetadata> Decode(std::span<const std::uint8_t, kMetadataSize> b);
};

struct Packet {
  PacketMetadata md;
  std::vector<std::uint8_t> payload;
  Nonce nonce{};
};

// Appends one datagram; payload and padding must fit kMaxDatagram together.
void SealPacket(const Key& key, const Nonce& nonce, PacketMetadata md, std::span<const std::uint8_t> payload,
                std::size_t padding, std::vector<std::uint8_t>& out);
// Opens a datagram with the first candidate key that authenticates its
// metadata; matched is that key's index. nullopt for anything else, which
// the carrier drops without an answer.
std::optional<Packet> OpenPacket(std::span<const std::uint8_t> datagram, std::span<const Key> candidates,
                                 std::size_t* matched = nullptr);

}  // namespace ostrel::transport::mieru
