// Hysteria v1 messages: the hello exchange on the first stream, the request
// and response that open every further stream, and the UDP message carried
// in one QUIC datagram. Integers are big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel/transport/hysteria/common.hpp"

namespace ostrel::transport::hysteria {

inline constexpr std::uint8_t kProtocolVersion = 3;

struct ClientHello {
  std::uint64_t sendBps = 0, recvBps = 0;
  std::string auth;
};
struct ServerHello {
  bool ok = false;
  std::uint64_t sendBps = 0, recvBps = 0;
  std::string message;
};
struct ClientRequest {
  bool udp = false;
  std::string host;
  std::uint16_t port = 0;
};
struct ServerResponse {
  bool ok = false;
  std::uint32_t udpSessionId = 0;
  std::string message;
};

Task<Error> WriteClientHello(net::Conn& w, const ClientHello& h);
// Server side; a version other than ours fails.
Task<errors::Result<ClientHello>> ReadClientHello(net::Conn& r);
Task<Error> WriteServerHello(net::Conn& w, const ServerHello& h);
Task<errors::Result<ServerHello>> ReadServerHello(net::Conn& r);
Task<Error> WriteClientRequest(net::Conn& w, const ClientRequest& req);
Task<errors::Result<ClientRequest>> ReadClientRequest(net::Conn& r);
Task<Error> WriteServerResponse(net::Conn& w, const ServerResponse& resp);
Task<errors::Result<ServerResponse>> ReadServerResponse(net::Conn& r);

// The byte forms, for the writers and for fuzzing the readers.
std::vector<std::uint8_t> PackClientHello(const ClientHello& h);
std::vector<std::uint8_t> PackServerHello(const ServerHello& h);
std::vector<std::uint8_t> PackClientRequest(const ClientRequest& r);
std::vector<std::uint8_t> PackServerResponse(const ServerResponse& r);

struct UdpMessage {
  std::uint32_t sessionId = 0;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t packetId = 0;  // the message id; 0: not fragmented
  std::uint8_t fragId = 0;
  std::uint8_t fragCount = 1;
  std::vector<std::uint8_t> data;

  std::size_t HeaderSize() const { return 14 + host.size(); }
  std::size_t Size() const { return HeaderSize() + data.size(); }
};
std::vector<std::uint8_t> Pack(const UdpMessage& m);
// Fails on a truncated header and with "invalid data length" when the
// declared length is not exactly what follows.
errors::Result<UdpMessage> Unpack(std::span<const std::uint8_t> b);

// A UDP address for host (an IP, else a name) and port.
net::Addr UdpAddr(const std::string& host, std::uint16_t port);

// "host:port" with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace ostrel::transport::hysteria
