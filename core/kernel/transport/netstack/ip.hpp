// IP packets as the user-space stack sees them: addresses, header parsing
// and building, and the Internet checksum.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::transport::netstack {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp6 = 58;

inline constexpr std::size_t kIpv4Header = 20;
inline constexpr std::size_t kIpv6Header = 40;
// Room a caller leaves in front of a payload so the stack can put the IP and
// transport headers there without copying.
inline constexpr std::size_t kHeadroom = kIpv6Header + 60;

// An IPv4 (first 4 bytes) or IPv6 address.
struct IpAddr {
  std::array<std::uint8_t, 16> b{};
  bool v6 = false;

  static IpAddr V4(const std::uint8_t* p) {
    IpAddr a;
    std::memcpy(a.b.data(), p, 4);
    return a;
  }
  static IpAddr V6(const std::uint8_t* p) {
    IpAddr a;
    std::memcpy(a.b.data(), p, 16);
    a.v6 = true;
    return a;
  }
  // IPv4-mapped IPv6 addresses become IPv4.
  static IpAddr From(const boost::asio::ip::address& ip);
  boost::asio::ip::address ToAsio() const;
  std::size_t Len() const noexcept { return v6 ? 16 : 4; }
  std::string String() const { return ToAsio().to_string(); }
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct Endpoint {
  IpAddr ip;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A TCP or UDP flow from the stack's side: `local` is where the stack answers
// (the destination the application chose), `remote` the application.
struct FlowKey {
  Endpoint local, remote;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

// One's-complement sum of bytes, continuing acc.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) noexcept;
inline std::uint16_t Fold(std::uint32_t s) noexcept {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
// The transport checksum's pseudo-header sum.
std::uint32_t PseudoSum(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::size_t len) noexcept;

inline std::uint16_t Get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Get32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void Put16(std::uint8_t* p, std::uint16_t v) noexcept { p[0] = v >> 8, p[1] = v & 0xff; }
inline void Put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = v >> 24, p[1] = (v >> 16) & 0xff, p[2] = (v >> 8) & 0xff, p[3] = v & 0xff;
}

// What ParseIp found: addresses, the transport protocol, where its header
// starts and where the packet ends (bytes past that are link padding).
struct IpPacket {
  IpAddr src, dst;
  std::uint8_t proto = 0;
  std::size_t transport = 0;
  std::size_t end = 0;
};

// Reasons a packet is dropped; each is one shared error.
const Error& ErrMalformed();  // "malformed ip packet"
const Error& ErrFragment();   // "ip fragment"

// Checks and reads an IPv4 or IPv6 header (IPv6 extension headers skipped).
// Fragments are refused: the applications behind a TUN use its MTU.
errors::Result<IpPacket> ParseIp(std::span<const std::byte> p);

inline std::size_t IpHeaderLen(bool v6) noexcept { return v6 ? kIpv6Header : kIpv4Header; }
// Writes an IP header at out for payloadLen bytes that follow it.
void WriteIpHeader(std::uint8_t* out, const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                   std::size_t payloadLen, std::uint8_t ttl = 64) noexcept;

// The ICMP error telling the sender of `packet` that it did not fit a link
// of `mtu` bytes: "fragmentation needed" (RFC 792, with the next-hop MTU of
// RFC 1191) for IPv4 with don't-fragment set, "packet too big" (RFC 4443)
// for IPv6. It comes from the packet's destination and quotes as much of it
// as the minimum MTU leaves room for. Empty when none may be sent: IPv4 that
// may be fragmented, a later fragment, a multicast IPv4 destination, an ICMP
// error itself, or a packet too short to read.
std::vector<std::uint8_t> PacketTooBig(std::span<const std::uint8_t> packet, std::size_t mtu);

// ICMP "fragmentation needed" (type 3, code 4) and ICMPv6 "packet too big"
// (type 2).
inline constexpr std::uint8_t kIcmpUnreachable = 3, kIcmpFragNeeded = 4, kIcmp6TooBig = 2;

// TCP header flags, for the stack's sources.
namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
}  // namespace tcpflag

}  // namespace ostrel::transport::netstack
