// QUIC packet headers (long and short forms), packet number encoding and the
// version negotiation and retry packets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/kernel/transport/quic/wire.hpp"

namespace ostrel::transport::quic {

constexpr std::size_t kMaxCidLen = 20;

enum class PacketType : std::uint8_t { Initial = 0, ZeroRtt = 1, Handshake = 2, Retry = 3, OneRtt, VersionNegotiation };

struct ConnectionId {
  std::uint8_t len = 0;
  std::uint8_t b[kMaxCidLen] = {};
  ConnectionId() = default;
  explicit ConnectionId(Bytes s) : len(static_cast<std::uint8_t>(s.size() > kMaxCidLen ? 0 : s.size())) {
    for (std::size_t i = 0; i < len; ++i) b[i] = s[i];
  }
  Bytes bytes() const { return {b, len}; }
  bool operator==(const ConnectionId& o) const {
    if (len != o.len) return false;
    for (std::size_t i = 0; i < len; ++i)
      if (b[i] != o.b[i]) return false;
    return true;
  }
  static ConnectionId Random(std::size_t n);
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& c) const noexcept;
};

// What can be read of a packet before removing its protection.
struct Header {
  PacketType type = PacketType::OneRtt;
  std::uint32_t version = 0;
  ConnectionId dcid, scid;
  Bytes token;                  // Initial: the token; Retry: the retry token
  std::size_t pnOffset = 0;     // where the (protected) packet number starts
  std::size_t packetLen = 0;    // bytes of this packet within the datagram
  Bytes supportedVersions;      // version negotiation: the list
};

// Parses the packet at the start of `d`; short headers carry a destination
// connection ID of shortDcidLen bytes. Nothing when malformed.
std::optional<Header> ParseHeader(Bytes d, std::size_t shortDcidLen);

// The full packet number from a truncated one (RFC 9000 A.3).
std::uint64_t DecodePacketNumber(std::uint64_t largest, std::uint64_t truncated, std::size_t bits);
// Bytes needed to send pn when `largestAcked` is the largest acknowledged
// (none: -1).
std::size_t PacketNumberLen(std::uint64_t pn, std::int64_t largestAcked);

// A version negotiation packet answering a client's dcid/scid.
std::vector<std::uint8_t> BuildVersionNegotiation(const ConnectionId& dcid, const ConnectionId& scid,
                                                  std::span<const std::uint32_t> versions);
// A Retry packet with its integrity tag.
std::vector<std::uint8_t> BuildRetry(std::uint32_t version, const ConnectionId& dcid, const ConnectionId& scid,
                                     const ConnectionId& odcid, Bytes token);
// Checks the integrity tag of a received Retry.
bool VerifyRetry(Bytes packet, const ConnectionId& odcid);

}  // namespace ostrel::transport::quic
