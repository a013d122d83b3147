/*
 * Reads the unprotected part of QUIC packet headers, shortens and restores packet numbers, and
 * builds the Version Negotiation and Retry packets. ParseHeader stops at pnOffset, since the
 * number itself is still protected; DecodePacketNumber applies once that protection is off.
 * BuildRetry and VerifyRetry compute the same tag over the packet before it, keyed to the original
 * destination ID.
 */
#include "core/kernel/transport/quic/packet.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "core/kernel/transport/quic/protection.hpp"

namespace ostrel::transport::quic {

ConnectionId ConnectionId::Random(std::size_t n) {
  ConnectionId c;
  c.len = static_cast<std::uint8_t>(n > kMaxCidLen ? kMaxCidLen : n);
  RAND_bytes(c.b, c.len);
  return c;
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& c) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Hashes only the first len bytes, the same ones operator== compares, so equal IDs hash alike.
  for (std::size_t i = 0; i < c.len; ++i) h = (h ^ c.b[i]) * 1099511628211ull;
  return h;
}

std::optional<Header> ParseHeader(Bytes d, std::size_t shortDcidLen) {
  Reader r(d);
  Header h;
  std::uint8_t first = r.U8();
  if (!r.ok()) return std::nullopt;
  if (!(first & 0x80)) {
    if (!(first & 0x40)) return std::nullopt;  // fixed bit
    h.type = PacketType::OneRtt;
    h.dcid = ConnectionId(r.Take(shortDcidLen));
    if (!r.ok()) return std::nullopt;
    h.pnOffset = r.pos();
    // A short header has no length field, so its packet takes the rest of the datagram.
    h.packetLen = d.size();
    return h;
  }
  h.version = static_cast<std::uint32_t>(r.UInt(4));
  std::uint8_t dl = r.U8();
  if (!r.ok() || dl > kMaxCidLen) return std::nullopt;
  h.dcid = ConnectionId(r.Take(dl));
  std::uint8_t sl = r.U8();
  if (!r.ok() || sl > kMaxCidLen) return std::nullopt;
  h.scid = ConnectionId(r.Take(sl));
  if (!r.ok()) return std::nullopt;
  // Tested before the fixed bit, which a Version Negotiation packet need not set.
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    h.supportedVersions = r.Rest();
    h.packetLen = d.size();
    return h;
  }
  if (!(first & 0x40)) return std::nullopt;
  h.type = static_cast<PacketType>((first >> 4) & 0x03);
  if (h.type == PacketType::Retry) {
    if (r.left() < kTagLen) return std::nullopt;
    h.token = r.Take(r.left() - kTagLen);
    h.packetLen = d.size();
    return h;
  }
  if (h.type == PacketType::Initial) {
    std::uint64_t tl = r.Varint();
    h.token = r.Take(tl);
  }
  std::uint64_t len = r.Varint();
  // The length covers packet number and payload, and must stay within the datagram so that
  // packetLen can safely step to the next packet.
  if (!r.ok() || len > r.left() || len < 1) return std::nullopt;
  h.pnOffset = r.pos();
  h.packetLen = r.pos() + static_cast<std::size_t>(len);
  return h;
}

std::uint64_t DecodePacketNumber(std::uint64_t largest, std::uint64_t truncated, std::size_t bits) {
  std::uint64_t expected = largest + 1;
  std::uint64_t win = 1ull << bits, hwin = win / 2, mask = win - 1;
  // Puts the received low bits into the expected number, then moves one window if that lands over
  // half a window away. With 8 bits and largest 0x1fe, a received 0x02 gives 0x102, which becomes
  // 0x202.
  std::uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (1ull << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

std::size_t PacketNumberLen(std::uint64_t pn, std::int64_t largestAcked) {
  // pn must be above largestAcked, or this wraps. Doubling keeps the number within half the
  // receiver's window: 100 unacknowledged need one byte, 150 make 300 and need two.
  std::uint64_t unacked = largestAcked < 0 ? pn + 1 : pn - static_cast<std::uint64_t>(largestAcked);
  std::uint64_t range = unacked * 2;
  if (range < (1ull << 8)) return 1;
  if (range < (1ull << 16)) return 2;
  if (range < (1ull << 24)) return 3;
  return 4;
}

std::vector<std::uint8_t> BuildVersionNegotiation(const ConnectionId& dcid, const ConnectionId& scid,
                                                  std::span<const std::uint32_t> versions) {
  // Seven bytes are the first byte, the version and two ID lengths; the extra list entry holds the
  // reserved version.
  std::vector<std::uint8_t> out(7 + dcid.len + scid.len + 4 * (versions.size() + 1));
  Writer w(out);
  std::uint8_t r = 0;
  RAND_bytes(&r, 1);
  w.U8(0x80 | r);
  w.UInt(0, 4);
  w.U8(dcid.len);
  w.Put(dcid.bytes());
  w.U8(scid.len);
  w.Put(scid.bytes());
  for (auto v : versions) w.UInt(v, 4);
  w.UInt(0x1a2a3a4a, 4);  // a reserved version, so clients see greasing
  out.resize(w.size());
  return out;
}

std::vector<std::uint8_t> BuildRetry(std::uint32_t version, const ConnectionId& dcid, const ConnectionId& scid,
                                     const ConnectionId& odcid, Bytes token) {
  std::vector<std::uint8_t> out(7 + dcid.len + scid.len + token.size() + kTagLen);
  Writer w(out);
  w.U8(0xf0);
  w.UInt(version, 4);
  w.U8(dcid.len);
  w.Put(dcid.bytes());
  w.U8(scid.len);
  w.Put(scid.bytes());
  w.Put(token);
  // The tag covers all written so far, so it must be computed after the token and appended last.
  auto tag = RetryTag(odcid.bytes(), Bytes(out.data(), w.size()));
  w.Put(tag);
  return out;
}

bool VerifyRetry(Bytes packet, const ConnectionId& odcid) {
  // Also keeps the size subtractions below from wrapping.
  if (packet.size() < kTagLen + 7) return false;
  auto tag = RetryTag(odcid.bytes(), packet.first(packet.size() - kTagLen));
  return std::memcmp(tag.data(), packet.data() + packet.size() - kTagLen, kTagLen) == 0;
}

}  // namespace ostrel::transport::quic
