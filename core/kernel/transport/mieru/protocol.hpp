// The mieru wire form. Each direction of an underlay starts with a 24-byte
// XChaCha20-Poly1305 nonce in clear, then carries segments: 32 bytes of
// sealed metadata, the sealed payload when there is one, and clear random
// padding. Every sealing moves the nonce on by one. The key is derived from
// the user's name and password and the current minute, so a server finds the
// user by trying the keys of the neighbouring minutes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::transport::mieru {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMetadataSize = 32;
inline constexpr std::size_t kSealedMetadataSize = kMetadataSize + kTagSize;
// The largest payload of one segment.
inline constexpr std::size_t kMaxPayload = 32768;
// How far apart, in minutes, a peer's clock may be.
inline constexpr std::int64_t kClockSkewMinutes = 1;

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

enum class SegmentType : std::uint8_t {
  OpenSessionRequest = 2,
  OpenSessionResponse = 3,
  CloseSessionRequest = 4,
  CloseSessionResponse = 5,
  DataClientToServer = 6,
  DataServerToClient = 7,
  // Only on the UDP carrier.
  AckClientToServer = 8,
  AckServerToClient = 9,
};
bool KnownSegmentType(std::uint8_t t);

// SHA-256 of the password, a zero byte and the user name.
std::array<std::uint8_t, 32> HashPassword(std::string_view username, std::string_view password);
// PBKDF2-HMAC-SHA256 of the hashed password with the SHA-256 of the
// big-endian minute as salt, 64 rounds.
Key DeriveKey(std::span<const std::uint8_t, 32> hashedPassword, std::int64_t minute);
// The current Unix minute.
std::int64_t UnixMinute();
// The last 4 bytes of a client nonce: who the sender claims to be.
std::array<std::uint8_t, 4> UserHint(std::string_view username, std::span<const std::uint8_t, kNonceSize> nonce);
// A random client nonce that ends in the user's hint.
Nonce NewClientNonce(std::string_view username);
Nonce NewRandomNonce();

struct Metadata {
  SegmentType type = SegmentType::OpenSessionRequest;
  std::uint32_t minute = 0;
  std::uint32_t sessionId = 0;
  std::uint32_t seq = 0;
  std::uint16_t payloadLen = 0;
  std::uint8_t paddingLen = 0;

  std::array<std::uint8_t, kMetadataSize> Encode() const;
  // nullopt for an unknown type or reserved bytes that are not zero.
  static std::optional<Metadata> Decode(std::span<const std::uint8_t, kMetadataSize> b);
};

struct Segment {
  Metadata md;
  std::vector<std::uint8_t> payload;
};

// The sealing side of one direction.
class SegmentWriter {
 public:
  SegmentWriter(const Key& key, const Nonce& first) : key_(key), nonce_(first) {}
  // Appends the segment (after the nonce, for the first one) to out.
  // payload is at most kMaxPayload bytes.
  void Append(Metadata md, std::span<const std::uint8_t> payload, std::size_t padding, std::vector<std::uint8_t>& out);

 private:
  Key key_;
  Nonce nonce_;
  bool started_ = false;
};

// The opening side of one direction: bytes in, whole segments out. Until
// the first metadata opens, every candidate key is tried; afterwards only
// the one that worked. A failure is final.
class SegmentReader {
 public:
  explicit SegmentReader(std::vector<Key> candidates) : candidates_(std::move(candidates)) {}

  void Feed(std::span<const std::uint8_t> b);
  // A whole segment, nullopt while more bytes are needed, or the error.
  errors::Result<std::optional<Segment>> Next();

  // Index of the candidate that opened the first segment; -1 before.
  int Matched() const noexcept { return matched_; }
  const Nonce& FirstNonce() const noexcept { return first_; }
  bool HasNonce() const noexcept { return haveNonce_; }
  // Bytes held and not yet taken; a reader bounds what it buffers.
  std::size_t Buffered() const noexcept { return buf_.size() - pos_; }

 private:
  std::vector<Key> candidates_;
  int matched_ = -1;
  Nonce first_{};
  Nonce nonce_{};
  bool haveNonce_ = false;
  std::optional<Metadata> pending_;  // metadata opened, payload not yet here
  Error failed_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// Big-endian fields of the metadata.
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// XChaCha20-Poly1305 with the nonce moved on afterwards.
void Seal(const Key& key, Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out);
bool Open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out);
void Increment(Nonce& n);

}  // namespace ostrel::transport::mieru
