// Hysteria 2 wire formats: the TCP request and response that open a proxied
// stream, the UDP message carried in one QUIC datagram with its
// fragmentation, and the names of the authentication exchange.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/hysteria/common.hpp"

namespace ostrel::transport::hysteria2 {

inline constexpr std::uint64_t kFrameTypeTcpRequest = 0x401;
inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";
// Application error codes of the QUIC connection.
inline constexpr std::uint64_t kCloseOK = 0x100;
inline constexpr std::uint64_t kCloseProtocolError = 0x101;

inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;

// Random padding text of a length within [lo, hi).
std::string Padding(std::size_t lo, std::size_t hi);

// Client -> server, after the frame type: the target "host:port".
std::vector<std::uint8_t> PackTcpRequest(std::string_view address);
// Server -> client.
std::vector<std::uint8_t> PackTcpResponse(bool ok, std::string_view message);

// Reads one varint from a stream, byte by byte (request headers are short).
Task<errors::Result<std::uint64_t>> ReadVarint(net::Conn& c);
// The request after its frame type has been read: the address.
Task<errors::Result<std::string>> ReadTcpRequest(net::Conn& c);
struct TcpResponse {
  bool ok = false;
  std::string message;
};
Task<errors::Result<TcpResponse>> ReadTcpResponse(net::Conn& c);

// One UDP message (or one fragment of it).
struct UdpMessage {
  std::uint32_t sessionId = 0;
  std::uint16_t packetId = 0;  // 0: not fragmented
  std::uint8_t fragId = 0;
  std::uint8_t fragCount = 1;
  std::string address;
  std::vector<std::uint8_t> data;

  std::size_t HeaderSize() const;
  std::size_t Size() const { return HeaderSize() + data.size(); }
};
std::vector<std::uint8_t> Pack(const UdpMessage& m);
errors::Result<UdpMessage> Unpack(std::span<const std::uint8_t> b);

// Splits m into datagrams of at most maxSize bytes (see hysteria::Fragment).
errors::Result<std::vector<UdpMessage>> Fragment(const UdpMessage& m, std::size_t maxSize);

using Defragger = hysteria::Defragger<UdpMessage>;

}  // namespace ostrel::transport::hysteria2
