// CONNECT-IP on the wire: capsules (RFC 9297) with the address and route
// capsules of RFC 9484, the HTTP/3 datagram prefix, and the checks and the
// hop-limit step an IP packet passes on its way into or out of the tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::masque {

inline constexpr std::uint64_t kCapsuleDatagram = 0x00;
inline constexpr std::uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr std::uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr std::uint64_t kCapsuleRouteAdvertisement = 0x03;
// A capsule larger than this is refused rather than buffered.
inline constexpr std::size_t kMaxCapsule = 1 << 20;

struct Capsule {
  std::uint64_t type = 0;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> EncodeCapsule(std::uint64_t type, std::span<const std::uint8_t> payload);
// One capsule from the front of b; nothing when incomplete. size: bytes used.
errors::Result<std::optional<Capsule>> DecodeCapsule(std::span<const std::uint8_t> b, std::size_t* size);
// One capsule read from a stream.
Task<errors::Result<Capsule>> ReadCapsule(net::Conn& c);

struct AssignedAddress {
  std::uint64_t requestId = 0;
  boost::asio::ip::address ip;
  std::uint8_t prefixLen = 0;
  friend bool operator==(const AssignedAddress&, const AssignedAddress&) = default;
};
struct IpRoute {
  boost::asio::ip::address start, end;
  std::uint8_t protocol = 0;  // 0: every protocol
  friend bool operator==(const IpRoute&, const IpRoute&) = default;
};
std::vector<std::uint8_t> EncodeAddresses(const std::vector<AssignedAddress>& a);
errors::Result<std::vector<AssignedAddress>> DecodeAddresses(std::span<const std::uint8_t> b);
std::vector<std::uint8_t> EncodeRoutes(const std::vector<IpRoute>& r);
errors::Result<std::vector<IpRoute>> DecodeRoutes(std::span<const std::uint8_t> b);
// Every IPv4 and every IPv6 address, all protocols.
std::vector<IpRoute> FullRoutes();

// An HTTP/3 datagram of the request stream: its quarter stream ID, context
// ID 0, the packet.
std::vector<std::uint8_t> EncodeH3Datagram(std::uint64_t streamId, std::span<const std::uint8_t> packet);
struct H3Datagram {
  std::uint64_t quarterStreamId = 0;
  std::uint64_t contextId = 0;
  std::span<const std::uint8_t> payload;
};
errors::Result<H3Datagram> DecodeH3Datagram(std::span<const std::uint8_t> b);

// A packet that arrived from the tunnel must look like IP.
Error CheckIncoming(std::span<const std::uint8_t> p);
// Steps the TTL (hop limit) of a packet about to enter the tunnel down by
// one, with the IPv4 header checksum recomputed; a packet that may not make
// another hop is refused.
Error ComposeDatagram(std::span<std::uint8_t> p);
// The RFC 791 header checksum over h (its checksum field counted as zero).
std::uint16_t Ipv4HeaderChecksum(std::span<const std::uint8_t> h);

}  // namespace ostrel::transport::masque
