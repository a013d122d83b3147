// Salamander: every QUIC packet becomes an 8-byte random salt followed by the
// packet XORed with BLAKE2b-256(password || salt).
#pragma once

#include <string>

#include "core/kernel/transport/hysteria/common.hpp"

namespace ostrel::transport::hysteria2 {

class Salamander final : public hysteria::Obfuscator {
 public:
  static constexpr std::size_t kSaltLen = 8;
  explicit Salamander(std::string password) : password_(std::move(password)) {}
  std::size_t Overhead() const override { return kSaltLen; }
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;

 private:
  void Key(const std::uint8_t* salt, std::uint8_t key[32]) const;
  std::string password_;
};

}  // namespace ostrel::transport::hysteria2
