// Mux.Cool frames and the XUDP use of them: UDP datagrams of one flow in
// frames of one session, each frame naming its datagram's address, the
// first one also the flow's 8-byte global ID.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::transport::vless {

inline constexpr std::uint8_t StatusNew = 1;
inline constexpr std::uint8_t StatusKeep = 2;
inline constexpr std::uint8_t StatusEnd = 3;
inline constexpr std::uint8_t StatusKeepAlive = 4;
inline constexpr std::uint8_t OptionData = 1;
inline constexpr std::uint8_t OptionError = 2;
inline constexpr std::uint8_t NetworkTCP = 1;
inline constexpr std::uint8_t NetworkUDP = 2;
// The largest frame metadata accepted.
inline constexpr std::size_t MaxFrameMeta = 512;

using GlobalID = std::array<std::uint8_t, 8>;

struct FrameMeta {
  std::uint16_t session = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  std::uint8_t network = 0;    // 0: the frame names no address
  socks5::Addr target;         // SOCKS5 form
  std::optional<GlobalID> globalID;
};

// One frame; data only with OptionData. Over 65535 data bytes is refused.
errors::Result<std::vector<std::uint8_t>> EncodeFrame(const FrameMeta& m, std::span<const std::byte> data);
// The metadata part of a frame (after its 2-byte length).
errors::Result<FrameMeta> ParseFrameMeta(std::span<const std::uint8_t> b);

struct Frame {
  FrameMeta meta;
  std::vector<std::uint8_t> data;
};
Task<errors::Result<Frame>> ReadFrame(net::Conn& r);

// The client end of one XUDP flow over a VLESS stream that asked for Mux.
class XudpConn final : public net::FramedPacketConn<> {
 public:
  XudpConn(net::ConnPtr stream, net::Addr dst, GlobalID id)
      : FramedPacketConn(std::move(stream)), dst_(std::move(dst)), id_(id) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

 private:
  net::Addr dst_;
  GlobalID id_;
  std::atomic<bool> opened_{false};
};

// Serves a Mux.Cool connection: each new UDP session is handed to udp as a
// packet connection whose reads give each datagram's destination and whose
// writes answer in the session's frames; each new TCP session to tcp as a
// stream with its destination. Returns when the connection ends.
using MuxUDPHandler = std::function<void(net::PacketConnPtr session)>;
using MuxTCPHandler = std::function<void(net::ConnPtr stream, socks5::Addr target)>;
Task<Error> ServeMuxCool(net::ConnPtr conn, MuxUDPHandler udp, MuxTCPHandler tcp);

}  // namespace ostrel::transport::vless
