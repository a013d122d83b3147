// The GOST relay protocol, version 1: a request naming the target (unless
// the server has its own), optional credentials and the network, a reply
// with a status, then raw TCP bytes or UDP datagrams with a 2-byte length.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"

namespace ostrel::transport::gost {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kFlagUDP = 0x80;
inline constexpr std::uint8_t kFeatureUserAuth = 0x01;
inline constexpr std::uint8_t kFeatureAddr = 0x02;
inline constexpr std::uint8_t kFeatureNetwork = 0x04;

struct RelayRequest {
  bool udp = false;
  std::string target;  // "host:port"; empty in forward mode
  std::string username, password;
};

// The request's 4-byte header and its features, in the order they are sent.
struct EncodedRequest {
  Bytes header;
  std::vector<Bytes> features;
};
errors::Result<EncodedRequest> EncodeRelayRequest(const RelayRequest& r);
// The address feature's payload of "host:port".
errors::Result<Bytes> EncodeRelayAddr(std::string_view target);
// Writes the header, then each feature, each in full.
Task<Error> WriteRelayRequest(net::Conn& w, const RelayRequest& r);
// Reads the reply; a status other than success fails with its name.
Task<Error> ReadRelayConnectResponse(net::Conn& r);
std::string RelayStatusText(std::uint8_t status);

// UDP over an established relay stream, bound to one target.
class RelayPacketConn final : public net::FramedPacketConn<> {
 public:
  RelayPacketConn(net::ConnPtr c, net::Addr target) : FramedPacketConn(std::move(c)), target_(std::move(target)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

 private:
  net::Addr target_;
  queue::AsyncMutex wmu_;
};

// One stream of a new multiplexer session (smux version 1, 32 KiB frames)
// over c; closing the stream ends the session.
errors::Result<net::ConnPtr> NewMuxConn(net::ConnPtr c);

}  // namespace ostrel::transport::gost
