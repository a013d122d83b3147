#include "core/kernel/transport/quic/transport_params.hpp"

#include <cstring>

namespace ostrel::quic {
namespace {
enum : std::uint64_t {
  kOdcid = 0x00,
  kIdle = 0x01,
  kResetToken = 0x02,
  kMaxUdp = 0x03,
  kMaxData = 0x04,
  kBidiLocal = 0x05,
  kBidiRemote = 0x06,
  kUni = 0x07,
  kStreamsBidi = 0x08,
  kStreamsUni = 0x09,
  kAckExp = 0x0a,
  kMaxAckDelay = 0x0b,
  kNoMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kCidLimit = 0x0e,
  kIscid = 0x0f,
  kRscid = 0x10,
  kMaxDatagram = 0x20,
};

void PutInt(std::vector<std::uint8_t>& out, std::uint64_t id, std::uint64_t v) {
  std::uint8_t tmp[24];
  Writer w(tmp);
  w.Varint(id);
  w.Varint(VarintLen(v));
  w.Varint(v);
  out.insert(out.end(), tmp, tmp + w.size());
}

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
  if (p.originalDcid) PutBytes(out, kOdcid, p.originalDcid->bytes());
  if (p.maxIdleTimeoutMs) PutInt(out, kIdle, p.maxIdleTimeoutMs);
  if (p.statelessResetToken) PutBytes(out, kResetToken, *p.statelessResetToken);
  if (p.maxUdpPayloadSize != 65527) PutInt(out, kMaxUdp, p.maxUdpPayloadSize);
  PutInt(out, kMaxData, p.initialMaxData);
  PutInt(out, kBidiLocal, p.initialMaxStreamDataBidiLocal);
  PutInt(out, kBidiRemote, p.initialMaxStreamDataBidiRemote);
  PutInt(out, kUni, p.initialMaxStreamDataUni);
  PutInt(out, kStreamsBidi, p.initialMaxStreamsBidi);
  PutInt(out, kStreamsUni, p.initialMaxStreamsUni);
  if (p.ackDelayExponent != 3) PutInt(out, kAckExp, p.ackDelayExponent);
  if (p.maxAckDelayMs != 25) PutInt(out, kMaxAckDelay, p.maxAckDelayMs);
  if (p.disableActiveMigration) PutBytes(out, kNoMigration, {});
  if (p.activeConnectionIdLimit != 2) PutInt(out, kCidLimit, p.activeConnectionIdLimit);
  if (p.initialScid) PutBytes(out, kIscid, p.initialScid->bytes());
  if (p.retryScid) PutBytes(out, kRscid, p.retryScid->bytes());
  if (p.maxDatagramFrameSize) PutInt(out, kMaxDatagram, p.maxDatagramFrameSize);
  return out;
}

std::optional<TransportParams> DecodeTransportParams(Bytes b) {
  TransportParams p;
  Reader r(b);
  std::uint64_t seen = 0;  // duplicates of the well-known ids are an error
  while (!r.empty()) {
    std::uint64_t id = r.Varint();
    Bytes v = r.Take(r.Varint());
    if (!r.ok()) return std::nullopt;
    if (id < 64) {
      if (seen & (1ull << id)) return std::nullopt;
      seen |= 1ull << id;
    }
    Reader vr(v);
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
      case kOdcid:
        if (!(p.originalDcid = cid())) return std::nullopt;
        break;
      case kIscid:
        if (!(p.initialScid = cid())) return std::nullopt;
        break;
      case kRscid:
        if (!(p.retryScid = cid())) return std::nullopt;
        break;
      case kResetToken:
        if (v.size() != 16) return std::nullopt;
        p.statelessResetToken.emplace();
        std::memcpy(p.statelessResetToken->data(), v.data(), 16);
        break;
      case kNoMigration:
        if (!v.empty()) return std::nullopt;
        p.disableActiveMigration = true;
        break;
      case kPreferredAddress:
        break;  // we never migrate to it
      case kIdle: case kMaxUdp: case kMaxData: case kBidiLocal: case kBidiRemote: case kUni:
      case kStreamsBidi: case kStreamsUni: case kAckExp: case kMaxAckDelay: case kCidLimit: case kMaxDatagram:
        if (!(x = intValue())) return std::nullopt;
        switch (id) {
          case kIdle: p.maxIdleTimeoutMs = *x; break;
          case kMaxUdp:
            if (*x < 1200) return std::nullopt;
            p.maxUdpPayloadSize = *x;
            break;
          case kMaxData: p.initialMaxData = *x; break;
          case kBidiLocal: p.initialMaxStreamDataBidiLocal = *x; break;
          case kBidiRemote: p.initialMaxStreamDataBidiRemote = *x; break;
          case kUni: p.initialMaxStreamDataUni = *x; break;
          case kStreamsBidi:
            if (*x > (1ull << 60)) return std::nullopt;
            p.initialMaxStreamsBidi = *x;
            break;
          case kStreamsUni:
            if (*x > (1ull << 60)) return std::nullopt;
            p.initialMaxStreamsUni = *x;
            break;
          case kAckExp:
            if (*x > 20) return std::nullopt;
            p.ackDelayExponent = *x;
            break;
          case kMaxAckDelay:
            if (*x >= (1u << 14)) return std::nullopt;
            p.maxAckDelayMs = *x;
            break;
          case kCidLimit:
            if (*x < 2) return std::nullopt;
            p.activeConnectionIdLimit = *x;
            break;
          case kMaxDatagram: p.maxDatagramFrameSize = *x; break;
        }
        break;
      default:
        break;  // unknown and reserved ids are skipped
    }
  }
  return p;
}

}  // namespace ostrel::quic
