/*
 * Turns CONNECT-IP messages into bytes and back, and prepares IP packets for the tunnel. Capsules
 * are a type, a length and a payload, read either from a buffer that may still be incomplete or
 * straight from a stream; the address and route codecs work on the payloads. HTTP/3 datagrams
 * carry a packet behind two varints instead. Decoders refuse a malformed list as a whole rather
 * than return part of it. The functions share no state, so the only order to keep is the caller's:
 * ComposeDatagram before a packet is wrapped, CheckIncoming after one is unwrapped.
 */
#include "core/kernel/transport/masque/capsule.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/wire.hpp"

namespace ostrel::transport::masque {

namespace ip = boost::asio::ip;

namespace {

// Eight bytes is the longest QUIC varint, which holds values up to 2^62 - 1.
void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  quic::Writer w(b);
  w.Varint(v);
  out.insert(out.end(), b, b + w.size());
}

// Writes the bare address bytes, so the caller must put the version byte in front for GetIp to
// know the length.
void PutIp(std::vector<std::uint8_t>& out, const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Nothing comes back for a short read or for a version other than 4 or 6. The latter consumes no
// bytes and leaves the reader's state alone, so callers test the result as well as r.ok().
std::optional<ip::address> GetIp(quic::Reader& r, std::uint8_t version) {
  if (version == 4) {
    quic::Bytes b = r.Take(4);
    if (!r.ok()) return std::nullopt;
    ip::address_v4::bytes_type a;
    std::memcpy(a.data(), b.data(), 4);
    return ip::address(ip::address_v4(a));
  }
  if (version == 6) {
    quic::Bytes b = r.Take(16);
    if (!r.ok()) return std::nullopt;
    ip::address_v6::bytes_type a;
    std::memcpy(a.data(), b.data(), 16);
    return ip::address(ip::address_v6(a));
  }
  return std::nullopt;
}

// A varint read off a stream, byte by byte.
Task<errors::Result<std::uint64_t>> ReadVarint(net::Conn& c) {
  std::uint8_t first = 0;
  if (Error e = co_await net::ReadExact(c, std::span(&first, 1))) co_return e;
  // The top two bits give the total length: 1, 2, 4 or 8 bytes. For 0x41 0x2c they are 01, so n is
  // 2; the low bits give 1, and the second byte makes it 256 + 44 = 300.
  const std::size_t n = std::size_t{1} << (first >> 6);
  std::uint64_t v = first & 0x3f;
  std::uint8_t rest[7];
  if (n > 1) {
    if (Error e = co_await net::ReadExact(c, std::span(rest, n - 1))) co_return e;
    for (std::size_t i = 0; i + 1 < n; ++i) v = (v << 8) | rest[i];
  }
  co_return errors::Result<std::uint64_t>{v, {}};
}

}  // namespace

std::vector<std::uint8_t> EncodeCapsule(std::uint64_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // Room for the two varints at their longest, eight bytes each.
  out.reserve(payload.size() + 16);
  PutVarint(out, type);
  PutVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Three outcomes: a capsule, an error, or an empty optional without an error, which asks for more
// bytes. size is written only with a capsule.
errors::Result<std::optional<Capsule>> DecodeCapsule(std::span<const std::uint8_t> b, std::size_t* size) {
  quic::Reader r(b);
  std::uint64_t type = r.Varint();
  std::uint64_t len = r.Varint();
  if (!r.ok()) return {std::nullopt, {}};
  // Tested before the available bytes, so an oversized capsule is refused as soon as its header is
  // in, not after waiting for its payload.
  if (len > kMaxCapsule) return Error::New("connect-ip: capsule too large");
  if (len > r.left()) return {std::nullopt, {}};
  quic::Bytes p = r.Take(len);
  if (size) *size = r.pos();
  return {Capsule{type, {p.begin(), p.end()}}, {}};
}

Task<errors::Result<Capsule>> ReadCapsule(net::Conn& c) {
  auto type = co_await ReadVarint(c);
  if (type.err()) co_return type.err();
  auto len = co_await ReadVarint(c);
  if (len.err()) co_return len.err();
  // Must come before the allocation below, whose size the peer chooses. After this error the
  // payload is still unread, so the stream cannot be used for another capsule.
  if (len.value() > kMaxCapsule) co_return Error::New("connect-ip: capsule too large");
  Capsule cap{type.value(), std::vector<std::uint8_t>(static_cast<std::size_t>(len.value()))};
  if (Error e = co_await net::ReadExact(c, cap.payload)) co_return e;
  co_return errors::Result<Capsule>{std::move(cap), {}};
}

std::vector<std::uint8_t> EncodeAddresses(const std::vector<AssignedAddress>& list) {
  std::vector<std::uint8_t> out;
  for (const auto& a : list) {
    PutVarint(out, a.requestId);
    out.push_back(a.ip.is_v4() ? 4 : 6);
    PutIp(out, a.ip);
    out.push_back(a.prefixLen);
  }
  return out;
}

errors::Result<std::vector<AssignedAddress>> DecodeAddresses(std::span<const std::uint8_t> b) {
  std::vector<AssignedAddress> out;
  quic::Reader r(b);
  while (r.ok() && !r.empty()) {
    AssignedAddress a;
    a.requestId = r.Varint();
    std::uint8_t version = r.U8();
    auto addr = GetIp(r, version);
    a.prefixLen = r.U8();
    // One test after the whole entry covers all its reads. The prefix limit depends on the family:
    // 33 is refused for IPv4 but fine for IPv6.
    if (!r.ok() || !addr || a.prefixLen > (version == 4 ? 32 : 128))
      return Error::New("connect-ip: malformed address capsule");
    a.ip = *addr;
    out.push_back(a);
  }
  return {std::move(out), {}};
}

std::vector<std::uint8_t> EncodeRoutes(const std::vector<IpRoute>& list) {
  std::vector<std::uint8_t> out;
  for (const auto& rt : list) {
    // One version byte speaks for both addresses, so start and end must be of the same family. An
    // IPv4 route takes 1 + 4 + 4 + 1 = 10 bytes.
    out.push_back(rt.start.is_v4() ? 4 : 6);
    PutIp(out, rt.start);
    PutIp(out, rt.end);
    out.push_back(rt.protocol);
  }
  return out;
}

errors::Result<std::vector<IpRoute>> DecodeRoutes(std::span<const std::uint8_t> b) {
  std::vector<IpRoute> out;
  quic::Reader r(b);
  while (r.ok() && !r.empty()) {
    std::uint8_t version = r.U8();
    auto start = GetIp(r, version);
    auto end = GetIp(r, version);
    std::uint8_t proto = r.U8();
    // Both addresses were read with one version, so the comparison stays within a family. Equal
    // ends are allowed and mean a single address.
    if (!r.ok() || !start || !end || *end < *start) return Error::New("connect-ip: malformed route capsule");
    out.push_back(IpRoute{*start, *end, proto});
  }
  return {std::move(out), {}};
}

std::vector<IpRoute> FullRoutes() {
  return {IpRoute{ip::make_address("0.0.0.0"), ip::make_address("255.255.255.255"), 0},
          IpRoute{ip::make_address("::"), ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0}};
}

std::vector<std::uint8_t> EncodeH3Datagram(std::uint64_t streamId, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  out.reserve(packet.size() + 9);
  // Request streams have IDs that are multiples of four, so nothing is lost: stream 8 is sent as
  // 2.
  PutVarint(out, streamId / 4);
  PutVarint(out, 0);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

errors::Result<H3Datagram> DecodeH3Datagram(std::span<const std::uint8_t> b) {
  quic::Reader r(b);
  H3Datagram d;
  d.quarterStreamId = r.Varint();
  d.contextId = r.Varint();
  if (!r.ok()) return Error::New("connect-ip: malformed datagram: too short");
  // A view into b, not a copy: the caller must keep the datagram alive while it uses the payload.
  // The IDs are returned unjudged.
  d.payload = r.Rest();
  return {d, {}};
}

// Looks only at the version and the smallest header of that version, 20 or 40 bytes; the length
// fields inside the packet are not compared.
Error CheckIncoming(std::span<const std::uint8_t> p) {
  if (p.empty()) return Error::New("connect-ip: empty packet");
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Error::New("connect-ip: malformed datagram: too short");
  } else if (version == 6) {
    if (p.size() < 40) return Error::New("connect-ip: malformed datagram: too short");
  } else {
    return Errorf("connect-ip: unknown IP versions: %d", version);
  }
  return {};
}

std::uint16_t Ipv4HeaderChecksum(std::span<const std::uint8_t> h) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    // Bytes 10 and 11 are the checksum itself. Skipping them counts them as zero without having to
    // clear them first.
    if (i == 10) continue;
    sum += (std::uint32_t(h[i]) << 8) | h[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries have been folded back in by now: a sum of 0x2479c becomes 0x479e, whose complement
  // is 0xb861.
  return static_cast<std::uint16_t>(~sum);
}

// Changes the packet in place, but only after every check has passed, so a refused packet keeps
// its bytes.
Error ComposeDatagram(std::span<std::uint8_t> p) {
  if (p.empty()) return {};
  const int version = p[0] >> 4;
  if (version == 4) {
    // The low half of the first byte counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24. A
    // smaller count is raised to 20, so the size check also covers the bytes used below.
    const std::size_t ihl = std::max<std::size_t>(20, std::size_t(p[0] & 0x0f) * 4);
    if (p.size() < ihl) return Error::New("connect-ip: IPv4 packet too short");
    if (p[8] < 2) return Errorf("connect-ip: datagram TTL too small: %d", int(p[8]));
    --p[8];
    // Has to follow the decrement, since the TTL is part of the sum.
    const std::uint16_t sum = Ipv4HeaderChecksum(p.first(ihl));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    return {};
  }
  if (version == 6) {
    if (p.size() < 40) return Error::New("connect-ip: IPv6 packet too short");
    if (p[7] < 2) return Errorf("connect-ip: datagram Hop Limit too small: %d", int(p[7]));
    // IPv6 has no header checksum, so nothing else needs updating.
    --p[7];
    return {};
  }
  return Errorf("connect-ip: unknown IP versions: %d", version);
}

}  // namespace ostrel::transport::masque
