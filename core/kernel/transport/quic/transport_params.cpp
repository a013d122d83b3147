/*
 * Converts transport parameters to and from a sequence of entries, each a varint id, a varint
 * length and that many bytes of value. The encoder leaves out several values that equal their
 * defaults, and the decoder starts from a default TransportParams, so an absent entry reads as its
 * default. Only the decoder checks ranges; the encoder writes what it is given. Decoding is all or
 * nothing: one bad entry discards the whole result.
 */
#include "core/kernel/transport/quic/transport_params.hpp"

#include <cstring>

namespace ostrel::transport::quic {
namespace {
enum : std::uint64_t {
  kParamOdcid = 0x00,
  kParamIdle = 0x01,
  kParamResetToken = 0x02,
  kParamMaxUdp = 0x03,
  kParamMaxData = 0x04,
  kParamBidiLocal = 0x05,
  kParamBidiRemote = 0x06,
  kParamUni = 0x07,
  kParamStreamsBidi = 0x08,
  kParamStreamsUni = 0x09,
  kParamAckExp = 0x0a,
  kParamMaxAckDelay = 0x0b,
  kParamNoMigration = 0x0c,
  kParamPreferredAddress = 0x0d,
  kParamCidLimit = 0x0e,
  kParamIscid = 0x0f,
  kParamRscid = 0x10,
  kParamMaxDatagram = 0x20,
};

// The value is itself a varint, so its encoded size is written as the length. Id 0x04 with value
// 1000 gives 04 02 43 e8. Three varints of at most 8 bytes each fit the 24-byte buffer.
void PutInt(std::vector<std::uint8_t>& out, std::uint64_t id, std::uint64_t v) {
  std::uint8_t tmp[24];
  Writer w(tmp);
  w.Varint(id);
  w.Varint(VarintLen(v));
  w.Varint(v);
  out.insert(out.end(), tmp, tmp + w.size());
}

// Only the id and length pass through the buffer, two varints of at most 16 bytes together. An
// empty b gives an entry of length 0, which is how a flag is sent.
void PutBytes(std::vector<std::uint8_t>& out, std::uint64_t id, Bytes b) {
  std::uint8_t tmp[16];
  Writer w(tmp);
  w.Varint(id);
  w.Varint(b.size());
  out.insert(out.end(), tmp, tmp + w.size());
  out.insert(out.end(), b.begin(), b.end());
}
}  // namespace

std::vector<std::uint8_t> EncodeTransportParams(const TransportParams& p) {
  std::vector<std::uint8_t> out;
  if (p.originalDcid) PutBytes(out, kParamOdcid, p.originalDcid->bytes());
  if (p.maxIdleTimeoutMs) PutInt(out, kParamIdle, p.maxIdleTimeoutMs);
  if (p.statelessResetToken) PutBytes(out, kParamResetToken, *p.statelessResetToken);
  // The numbers compared here and below must match the defaults in TransportParams. If they
  // differed, a value left out here would be decoded as something else.
  if (p.maxUdpPayloadSize != 65527) PutInt(out, kParamMaxUdp, p.maxUdpPayloadSize);
  // The flow-control and stream limits are written even when they are 0.
  PutInt(out, kParamMaxData, p.initialMaxData);
  PutInt(out, kParamBidiLocal, p.initialMaxStreamDataBidiLocal);
  PutInt(out, kParamBidiRemote, p.initialMaxStreamDataBidiRemote);
  PutInt(out, kParamUni, p.initialMaxStreamDataUni);
  PutInt(out, kParamStreamsBidi, p.initialMaxStreamsBidi);
  PutInt(out, kParamStreamsUni, p.initialMaxStreamsUni);
  if (p.ackDelayExponent != 3) PutInt(out, kParamAckExp, p.ackDelayExponent);
  if (p.maxAckDelayMs != 25) PutInt(out, kParamMaxAckDelay, p.maxAckDelayMs);
  if (p.disableActiveMigration) PutBytes(out, kParamNoMigration, {});
  if (p.activeConnectionIdLimit != 2) PutInt(out, kParamCidLimit, p.activeConnectionIdLimit);
  if (p.initialScid) PutBytes(out, kParamIscid, p.initialScid->bytes());
  if (p.retryScid) PutBytes(out, kParamRscid, p.retryScid->bytes());
  if (p.maxDatagramFrameSize) PutInt(out, kParamMaxDatagram, p.maxDatagramFrameSize);
  return out;
}

std::optional<TransportParams> DecodeTransportParams(Bytes b) {
  TransportParams p;
  Reader r(b);
  std::uint64_t seen = 0;  // duplicates of the well-known ids are an error
  // Empty input gives the defaults. A failed reader also reports empty(), so the ok() test inside
  // the loop is what tells truncated input from a proper end.
  while (!r.empty()) {
    std::uint64_t id = r.Varint();
    // If the length cannot be read, Take fails as well, so the single check below covers the id,
    // the length and the value.
    Bytes v = r.Take(r.Varint());
    if (!r.ok()) return std::nullopt;
    // The mask has 64 bits, and a shift by 64 or more would be undefined. Unknown ids below 64 are
    // also refused when repeated; larger ones are not tracked.
    if (id < 64) {
      if (seen & (1ull << id)) return std::nullopt;
      seen |= 1ull << id;
    }
    Reader vr(v);
    // The varint must fill the entry exactly. An empty value fails, and so does 05 00 because a
    // byte is left over, while the longer form 40 05 is accepted as 5.
    auto intValue = [&]() -> std::optional<std::uint64_t> {
      std::uint64_t x = vr.Varint();
      if (!vr.ok() || !vr.empty()) return std::nullopt;
      return x;
    };
    auto cid = [&]() -> std::optional<ConnectionId> {
      if (v.size() > kMaxCidLen) return std::nullopt;
      return ConnectionId(v);
    };
    std::optional<std::uint64_t> x;
    switch (id) {
      case kParamOdcid:
        // The test asks whether an id is present, not whether it is non-empty, so a zero-length
        // connection id passes.
        if (!(p.originalDcid = cid())) return std::nullopt;
        break;
      case kParamIscid:
        if (!(p.initialScid = cid())) return std::nullopt;
        break;
      case kParamRscid:
        if (!(p.retryScid = cid())) return std::nullopt;
        break;
      case kParamResetToken:
        // The length must be checked before the copy, which reads 16 bytes regardless.
        if (v.size() != 16) return std::nullopt;
        p.statelessResetToken.emplace();
        std::memcpy(p.statelessResetToken->data(), v.data(), 16);
        break;
      case kParamNoMigration:
        // Presence alone sets the flag, so an entry with content is malformed.
        if (!v.empty()) return std::nullopt;
        p.disableActiveMigration = true;
        break;
      case kParamPreferredAddress:
        break;  // we never migrate to it
      case kParamIdle: case kParamMaxUdp: case kParamMaxData: case kParamBidiLocal:
      case kParamBidiRemote: case kParamUni: case kParamStreamsBidi: case kParamStreamsUni:
      case kParamAckExp: case kParamMaxAckDelay: case kParamCidLimit: case kParamMaxDatagram:
        // The outer cases share this parse and the inner switch stores the result. A new integer
        // parameter must be added to both lists, or its value is dropped.
        if (!(x = intValue())) return std::nullopt;
        switch (id) {
          case kParamIdle: p.maxIdleTimeoutMs = *x; break;
          case kParamMaxUdp:
            if (*x < 1200) return std::nullopt;
            p.maxUdpPayloadSize = *x;
            break;
          case kParamMaxData: p.initialMaxData = *x; break;
          case kParamBidiLocal: p.initialMaxStreamDataBidiLocal = *x; break;
          case kParamBidiRemote: p.initialMaxStreamDataBidiRemote = *x; break;
          case kParamUni: p.initialMaxStreamDataUni = *x; break;
          case kParamStreamsBidi:
            // Stream ids spend two of a varint's 62 bits on the stream type, which leaves room for
            // 2^60 streams of each type. Exactly 2^60 is accepted.
            if (*x > (1ull << 60)) return std::nullopt;
            p.initialMaxStreamsBidi = *x;
            break;
          case kParamStreamsUni:
            if (*x > (1ull << 60)) return std::nullopt;
            p.initialMaxStreamsUni = *x;
            break;
          case kParamAckExp:
            if (*x > 20) return std::nullopt;
            p.ackDelayExponent = *x;
            break;
          case kParamMaxAckDelay:
            // The largest delay accepted is 16383 ms.
            if (*x >= (1u << 14)) return std::nullopt;
            p.maxAckDelayMs = *x;
            break;
          case kParamCidLimit:
            if (*x < 2) return std::nullopt;
            p.activeConnectionIdLimit = *x;
            break;
          case kParamMaxDatagram: p.maxDatagramFrameSize = *x; break;
        }
        break;
      default:
        break;  // unknown and reserved ids are skipped
    }
  }
  return p;
}

}  // namespace ostrel::transport::quic
