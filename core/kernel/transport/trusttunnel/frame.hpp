// The UDP multiplex framing of TrustTunnel: every datagram of an association
// travels in one length-prefixed frame on the CONNECT stream to "_udp2",
// with the destination (client to server) or the source (server to client).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::trusttunnel {

inline constexpr std::string_view kUdpTarget = "_udp2";
inline constexpr std::string_view kCheckTarget = "_check";
inline constexpr std::string_view kIcmpTarget = "_icmp";

// length, source address and port, destination address and port
inline constexpr std::size_t kServerHead = 40;
// the same and the app-name length
inline constexpr std::size_t kClientHead = 41;
// Room a writer leaves in front of a payload for the frame header.
inline constexpr std::size_t kClientHeadroom = kClientHead + 255;
inline constexpr std::size_t kServerHeadroom = kServerHead;

// The 16-byte address field: IPv6 as is, IPv4 after 12 zero bytes.
void PutAddress(std::uint8_t* out, const boost::asio::ip::address& a);
// 12 zero bytes mean IPv4 (so all zero is 0.0.0.0), except ::1.
boost::asio::ip::address GetAddress(const std::uint8_t* in);

// The header of a client-to-server frame for a payload of n bytes;
// "only support IP" for a destination that is a name.
errors::Result<std::vector<std::uint8_t>> ClientFrameHeader(const net::Addr& dest, std::size_t n,
                                                            std::string_view app);
// The header of a server-to-client frame from src.
errors::Result<std::array<std::uint8_t, kServerHead>> ServerFrameHeader(const net::Addr& src, std::size_t n);

struct ClientHead {
  net::Addr dest;
  std::size_t nameLen = 0;
  std::size_t payloadLen = 0;
};
// A client frame's fixed header; "invalid udp length: N" when the length
// cannot hold the fixed part and the app name.
errors::Result<ClientHead> ParseClientHead(std::span<const std::uint8_t, kClientHead> h);

struct ServerHead {
  net::Addr src;
  std::size_t payloadLen = 0;
};
errors::Result<ServerHead> ParseServerHead(std::span<const std::uint8_t, kServerHead> h);

// One whole frame read from a stream into p. A payload larger than p is
// read and dropped, so the stream stays in step, and the read fails with the
// short-buffer error.
Task<net::PacketReadResult> ReadClientFrame(net::Conn& c, std::span<std::byte> p);
Task<net::PacketReadResult> ReadServerFrame(net::Conn& c, std::span<std::byte> p);

struct Frame {
  net::Addr addr;
  std::span<const std::uint8_t> payload;
  std::size_t size = 0;  // bytes the frame took
};
// One frame from the front of a buffer; nothing (no error) when incomplete.
errors::Result<std::optional<Frame>> DecodeClientFrame(std::span<const std::uint8_t> b);
errors::Result<std::optional<Frame>> DecodeServerFrame(std::span<const std::uint8_t> b);

}  // namespace ostrel::transport::trusttunnel
