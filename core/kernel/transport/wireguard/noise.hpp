// The cryptography of WireGuard: BLAKE2s hashing, MACs and the HKDF built on
// HMAC-BLAKE2s, X25519, the AEADs, TAI64N, and the Noise_IKpsk2 handshake
// with its message formats.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::transport::wireguard {

inline constexpr std::size_t kKeyLen = 32;
using Key = std::array<std::uint8_t, kKeyLen>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// Message types, sizes and field offsets.
inline constexpr std::uint32_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookie = 3, kTypeTransport = 4;
inline constexpr std::size_t kInitiationSize = 148, kResponseSize = 92, kCookieSize = 64;
inline constexpr std::size_t kTransportHeader = 16, kTagLen = 16;
inline constexpr std::size_t kMinTransportSize = kTransportHeader + kTagLen;

// BLAKE2s-256 of the parts, one after the other.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac Mac16(Bytes key, Bytes data);
// HMAC-BLAKE2s.
Key Hmac(Bytes key, std::initializer_list<Bytes> parts);
// The HKDF of the protocol: n (1 to 3) keys from the chaining key and input.
void Kdf(const Key& ck, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// X25519. Generate makes a clamped private key; Dh fails on an all-zero
// shared secret (a low-order public key).
Key GeneratePrivate();
Key PublicOf(const Key& priv);
errors::Result<Key> Dh(const Key& priv, const Key& pub);

// ChaCha20-Poly1305 with the 64-bit counter nonce (little endian after four
// zero bytes). Open returns false on a bad tag. out may be in.
void Seal(const Key& k, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
bool Open(const Key& k, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);
// XChaCha20-Poly1305 of the cookie reply.
void XSeal(const Key& k, const std::uint8_t nonce[24], Bytes plain, Bytes ad, std::uint8_t* out);
bool XOpen(const Key& k, const std::uint8_t nonce[24], Bytes sealed, Bytes ad, std::uint8_t* out);

// TAI64N of the system clock: 8 bytes of seconds (offset 2^62), 4 of
// nanoseconds, both big endian.
std::array<std::uint8_t, 12> Tai64n(std::chrono::system_clock::time_point t);

void RandomBytes(std::uint8_t* p, std::size_t n);
std::uint32_t RandomUint32();

inline std::uint32_t Le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = v & 0xff, p[1] = (v >> 8) & 0xff, p[2] = (v >> 16) & 0xff, p[3] = v >> 24;
}
inline std::uint64_t Le64(const std::uint8_t* p) noexcept {
  return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32;
}
inline void PutLe64(std::uint8_t* p, std::uint64_t v) noexcept {
  PutLe32(p, static_cast<std::uint32_t>(v)), PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The static identity of a device.
struct Identity {
  Key priv{}, pub{};
  Key mac1Key{};    // Hash(label-mac1 || pub): for MAC1 of messages to us
  Key cookieKey{};  // Hash(label-cookie || pub): for the cookies we send
  bool set = false;
  void SetPrivate(const Key& k);
};

// What a device keeps of a remote peer's keys.
struct PeerKeys {
  Key pub{}, psk{};
  Key mac1Key{}, cookieKey{};  // as above, of the peer's public key
  Key staticStatic{};          // DH(our static, their static)
  bool ssValid = false;
  void Set(const Identity& self, const Key& pub, const Key& psk);
};

// A handshake in progress on one side.
struct HandshakeState {
  enum class Stage : std::uint8_t { None, InitiationSent, InitiationConsumed, ResponseSent };
  Stage stage = Stage::None;
  Key hash{}, ck{};
  Key ephPriv{}, remoteEph{};
  std::uint32_t localIndex = 0, remoteIndex = 0;
  void Clear() { *this = HandshakeState{}; }
};

// The two transport keys a finished handshake gives.
struct SessionKeys {
  Key send{}, recv{};
};

// Writes the first message (without its type field's value and the MACs,
// which the caller adds) into out[0..148). `ts` is the TAI64N timestamp.
Error CreateInitiation(const Identity& self, const PeerKeys& peer, HandshakeState& hs,
                       std::uint32_t localIndex, const std::array<std::uint8_t, 12>& ts, std::uint8_t* out);
// Reads an initiation to us: the initiator's static key and timestamp,
// with the state a response needs.
struct ConsumedInitiation {
  Key remoteStatic{};
  std::array<std::uint8_t, 12> timestamp{};
  HandshakeState hs;
};
errors::Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, const std::uint8_t* msg);
// Writes the response to a consumed initiation into out[0..92) (MACs left
// to the caller) and gives the responder's keys.
errors::Result<SessionKeys> CreateResponse(const PeerKeys& peer, HandshakeState& hs, std::uint32_t localIndex,
                                           std::uint8_t* out);
// Reads a response to our initiation hs; gives the initiator's keys.
errors::Result<SessionKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, HandshakeState& hs,
                                            const std::uint8_t* msg);

// MAC1 and MAC2 of a handshake message of size n (the MACs are its last 32
// bytes).
void WriteMac1(const Key& mac1Key, std::uint8_t* msg, std::size_t n);
bool CheckMac1(const Key& mac1Key, const std::uint8_t* msg, std::size_t n);
Mac ComputeMac2(Bytes cookie, const std::uint8_t* msg, std::size_t n);

// The sliding window of received counters.
class ReplayWindow {
 public:
  // True when counter is new and inside the window; marks it as seen.
  bool Accept(std::uint64_t counter) noexcept;
  void Reset() noexcept { *this = ReplayWindow{}; }

 private:
  static constexpr std::size_t kBits = 2048;
  std::array<std::uint64_t, kBits / 64> bits_{};
  std::uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace ostrel::transport::wireguard
