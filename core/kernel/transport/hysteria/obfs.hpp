// Hysteria v1 packet forms: the xplus obfuscation (a 16-byte salt, then the
// packet XORed with SHA-256(key || salt)), and the "wechat-video" socket that
// puts a fixed video-call header in front of every packet.
#pragma once

#include <string>

#include "core/kernel/transport/hysteria/common.hpp"

namespace ostrel::transport::hysteria {

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr std::size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::string key) : key_(std::move(key)) {}
  std::size_t Overhead() const override { return kSaltLen; }
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;

 private:
  std::string key_;
};

// Copies the packet as it is.
class DummyObfuscator final : public Obfuscator {
 public:
  std::size_t Overhead() const override { return 0; }
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
};

class WeChatPacketConn final : public net::PacketConnWrapper<WeChatPacketConn> {
 public:
  static constexpr std::size_t kHeaderLen = 13;
  WeChatPacketConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  std::uint32_t Sequence() const { return sn_; }

 private:
  ObfuscatorPtr obfs_;
  std::uint32_t sn_;
  std::vector<std::uint8_t> rbuf_, wbuf_;
};

// The client's packet socket for a carrier: "udp" (or empty), with hopping
// when ports are given, or "wechat-video"; open() makes one plain socket.
Task<errors::Result<net::PacketConnPtr>> QuicPacketConn(std::string_view protocol, const net::Addr& server,
                                                          std::string_view ports, ObfuscatorPtr obfs,
                                                          Duration hopInterval, HopPacketConn::Opener open);

}  // namespace ostrel::transport::hysteria
