// The per-packet ciphers of the kcptun transport. Every cipher but "null"
// frames a packet as a 16-byte random nonce, the CRC-32 of the rest, then the
// payload, and encrypts it all; the block ciphers run CFB over the whole
// packet from a fixed IV, so the nonce is what makes packets differ.
// aes-128-gcm instead seals the payload behind a 12-byte nonce with a tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::transport::kcp {

class PacketCrypt {
 public:
  virtual ~PacketCrypt() = default;
  // Bytes in front of the payload, and after it.
  virtual std::size_t Header() const = 0;
  virtual std::size_t Trailer() const { return 0; }
  // packet holds Header() free bytes, the payload, and Trailer() free bytes;
  // fills the header and encrypts in place.
  virtual void Seal(std::span<std::byte> packet) const = 0;
  // Decrypts in place; false when the packet fails its check. On success the
  // payload is packet[Header(), size - Trailer()).
  virtual bool Open(std::span<std::byte> packet) const = 0;
};
using PacketCryptPtr = std::shared_ptr<const PacketCrypt>;

// The 32-byte key every cipher starts from: PBKDF2-HMAC-SHA1 of the key text.
std::vector<std::byte> DeriveKey(std::string_view key);

// The cipher for a crypt name; "null" gives none. An unknown name gives
// AES-256 and is rewritten to "aes".
PacketCryptPtr NewPacketCrypt(std::string& crypt, std::span<const std::byte> key);

// The IEEE CRC-32 of the packet check, and the Castagnoli CRC that the
// Snappy framing format masks.
std::uint32_t Crc32(std::span<const std::byte> data);
std::uint32_t Crc32c(std::span<const std::byte> data);

}  // namespace ostrel::transport::kcp
