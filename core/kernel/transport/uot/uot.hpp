// UDP over TCP: datagrams carried in a stream, each as an address (0 IPv4,
// 1 IPv6, 2 domain), a big-endian port, a 2-byte length and the payload.
// Version 2 sends a request header once, in front of the first datagram:
// an is-connect byte (always 0 here) and the destination in SOCKS form.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::uot {

// The stream destinations that ask a server for UDP over TCP.
inline constexpr std::string_view kMagicAddressV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

// A packet connection over stream c. With version 2 the request header for
// `destination` travels with the first datagram.
net::PacketConnPtr NewClientConn(net::ConnPtr c, int version, const net::Addr& destination);
// The server's side over stream c: ReadFrom gives each datagram with its
// destination, WriteTo frames a reply with its source. With version 2 the
// request header comes first; a connect request sends every datagram to
// its destination and frames none with an address.
net::PacketConnPtr NewServerConn(net::ConnPtr c, int version);
// A version 2 request header: whether every datagram goes to destination.
struct Request {
  bool isConnect = false;
  net::Addr destination;
};
// Reads the version 2 request header off stream c.
Task<errors::Result<Request>> ReadRequest(net::Conn& c);
// The server's side of a version 2 stream whose request was read already.
net::PacketConnPtr NewServerConn(net::ConnPtr c, const Request& request);
// The version a stream's destination in SOCKS form asks for, or 0.
int VersionOfTarget(std::span<const std::uint8_t> socksAddr);

}  // namespace ostrel::transport::uot
