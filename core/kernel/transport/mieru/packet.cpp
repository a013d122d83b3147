/*
 * Turns one UDP datagram into bytes and back: a nonce, the sealed fixed-size metadata, the sealed
 * payload if there is one, then padding. SealPacket encodes the metadata and appends the whole
 * datagram to a buffer; OpenPacket finds the key that opens the metadata, decodes it, and uses its
 * lengths to check and open the rest. No state is kept between datagrams.
 */
#include "core/kernel/transport/mieru/packet.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace ostrel::transport::mieru {

namespace {

// High byte first: 300 is stored as 1, 44.
void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Byte 22, the padding length, is the last field; everything after it must be zero.
constexpr std::size_t kReservedFrom = 23;

}  // namespace

// Layout: type, reserved, minute, session id, sequence, unacknowledged
// sequence, window, payload length, padding length, then zeros.
std::array<std::uint8_t, kMetadataSize> PacketMetadata::Encode() const {
  std::array<std::uint8_t, kMetadataSize> b{};
  b[0] = static_cast<std::uint8_t>(type);
  PutU32(&b[2], minute);
  PutU32(&b[6], sessionId);
  PutU32(&b[10], seq);
  PutU32(&b[14], unAckSeq);
  PutU16(&b[18], window);
  PutU16(&b[20], payloadLen);
  b[22] = paddingLen;
  return b;
}

std::optional<PacketMetadata> PacketMetadata::Decode(std::span<const std::uint8_t, kMetadataSize> b) {
  if (b[0] < 2 || b[0] > 9 || b[1] != 0) return std::nullopt;
  for (std::size_t i = kReservedFrom; i < kMetadataSize; ++i)
    if (b[i] != 0) return std::nullopt;
  PacketMetadata m;
  m.type = static_cast<SegmentType>(b[0]);
  m.minute = GetU32(&b[2]);
  m.sessionId = GetU32(&b[6]);
  m.seq = GetU32(&b[10]);
  m.unAckSeq = GetU32(&b[14]);
  m.window = GetU16(&b[18]);
  m.payloadLen = GetU16(&b[20]);
  m.paddingLen = b[22];
  // Bounds the length a sender can claim, so SealPacket's payload must stay within the same limit
  // to be accepted.
  if (m.payloadLen > kMaxDatagram - kPacketOverhead) return std::nullopt;
  return m;
}

void SealPacket(const Key& key, const Nonce& nonce, PacketMetadata md, std::span<const std::uint8_t> payload,
                std::size_t padding, std::vector<std::uint8_t>& out) {
  md.payloadLen = static_cast<std::uint16_t>(payload.size());
  // The length field is one byte, so a request for 300 bytes of padding gives 255.
  md.paddingLen = static_cast<std::uint8_t>(std::min<std::size_t>(padding, 255));
  std::size_t at = out.size();
  // An empty payload gets no tag either, which OpenPacket mirrors when it computes the body size.
  out.resize(at + kNonceSize + kSealedMetadataSize + (payload.empty() ? 0 : payload.size() + kTagSize) + md.paddingLen);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* p = out.data() + at;
  std::memcpy(p, nonce.data(), kNonceSize);
  p += kNonceSize;
  Nonce n = nonce;
  auto plain = md.Encode();
  Seal(key, n, plain, p);
  p += kSealedMetadataSize;
  if (!payload.empty()) {
    Seal(key, n, payload, p);
    p += payload.size() + kTagSize;
  }
  if (md.paddingLen) RAND_bytes(p, md.paddingLen);
}

std::optional<Packet> OpenPacket(std::span<const std::uint8_t> datagram, std::span<const Key> candidates,
                                 std::size_t* matched) {
  if (datagram.size() < kNonceSize + kSealedMetadataSize) return std::nullopt;
  Packet pk;
  std::memcpy(pk.nonce.data(), datagram.data(), kNonceSize);
  auto sealed = datagram.subspan(kNonceSize, kSealedMetadataSize);
  std::array<std::uint8_t, kMetadataSize> plain{};
  std::size_t k = 0;
  while (k < candidates.size() && !Open(candidates[k], pk.nonce, sealed, plain.data())) ++k;
  // Also the result when there are no candidates.
  if (k == candidates.size()) return std::nullopt;
  std::optional<PacketMetadata> md = PacketMetadata::Decode(plain);
  if (!md) return std::nullopt;
  auto rest = datagram.subspan(kNonceSize + kSealedMetadataSize);
  std::size_t body = md->payloadLen ? md->payloadLen + kTagSize : 0;
  // Padding is the sender's to choose, so only its length is checked.
  if (rest.size() != body + md->paddingLen) return std::nullopt;
  if (body) {
    Nonce n = pk.nonce;
    // The payload is sealed one nonce step after the metadata; stepping a copy leaves the returned
    // nonce as received.
    Increment(n);
    pk.payload.resize(md->payloadLen);
    if (!Open(candidates[k], n, rest.first(body), pk.payload.data())) return std::nullopt;
  }
  pk.md = *md;
  // Written only on success, so a failed call leaves the caller's index untouched.
  if (matched) *matched = k;
  return pk;
}

}  // namespace ostrel::transport::mieru
