/*
 * Reads and builds the IP layer of single packets. ParseIp checks a header and says where the
 * transport part lies, WriteIpHeader puts a header in front of a payload, and PacketTooBig reads a
 * packet's header itself to build an ICMP answer to it. They share Sum, whose partial totals are
 * added unfolded, then folded and inverted once when a checksum is written. Data that includes its
 * own correct checksum folds to 0xffff, which is the test ParseIp makes.
 */
#include "core/kernel/transport/netstack/ip.hpp"

#include <algorithm>
#include <bit>

namespace ostrel::transport::netstack {

IpAddr IpAddr::From(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return V4(b.data());
  }
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return V4(b.data());
  }
  auto b = v6.to_bytes();
  return V6(b.data());
}

boost::asio::ip::address IpAddr::ToAsio() const {
  if (!v6) return boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  boost::asio::ip::address_v6::bytes_type x;
  std::memcpy(x.data(), b.data(), 16);
  return boost::asio::ip::address_v6(x);
}

// Only the address bytes in use and the ports are hashed. The v6 flag is left out, so telling the
// families apart on a collision is up to FlowKey's operator==.
std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // FNV-1a over the fields that differ between flows.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.local.ip.b.data(), k.local.ip.Len());
  mix(k.remote.ip.b.data(), k.remote.ip.Len());
  std::uint8_t ports[4] = {std::uint8_t(k.local.port >> 8), std::uint8_t(k.local.port),
                           std::uint8_t(k.remote.port >> 8), std::uint8_t(k.remote.port)};
  mix(ports, 4);
  return static_cast<std::size_t>(h);
}

// The total is folded to 16 bits before it joins acc, so chained calls grow acc by at most 65535
// each. An odd length is padded with a zero byte, so in a chain only the last piece may be odd.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc) noexcept {
  std::uint64_t s = 0;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Big-endian 16-bit words: sum the native 32-bit halves and swap at the end.
    s += (w & 0xffffffffull) + (w >> 32);
    p += 8, n -= 8;
  }
  std::uint64_t tail = 0;
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    tail += w;
    p += 2, n -= 2;
  }
  if (n) {
    // The last byte goes to the lower address of a zeroed word, which puts the padding after it on
    // either byte order.
    std::uint16_t w = 0;
    std::memcpy(&w, p, 1);
    tail += w;
  }
  s += tail;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // The native sum of little-endian words is the byte-swapped network sum.
  std::uint16_t v = static_cast<std::uint16_t>(s);
  // Bytes 45 00 load as 0x0045 on a little-endian machine; the swap gives 0x4500, the value they
  // have on the wire.
  if constexpr (std::endian::native == std::endian::little) v = static_cast<std::uint16_t>(v << 8 | v >> 8);
  return acc + v;
}

// The result is not folded, so the caller can add the transport sum to it and fold once. A length
// above 65535 adds its two halves separately.
std::uint32_t PseudoSum(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::size_t len) noexcept {
  std::uint32_t s = Sum(src.b.data(), src.Len());
  s += Sum(dst.b.data(), dst.Len());
  s += proto;
  s += static_cast<std::uint32_t>(len & 0xffff) + static_cast<std::uint32_t>(len >> 16);
  return s;
}

// Built once on first use. Stack::Input compares against the shared fragment error to choose which
// counter to raise.
const Error& ErrMalformed() {
  static const Error e = Error::New("malformed ip packet");
  return e;
}
const Error& ErrFragment() {
  static const Error e = Error::New("ip fragment");
  return e;
}

errors::Result<IpPacket> ParseIp(std::span<const std::byte> bytes) {
  auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  IpPacket r;
  if (n < 1) return ErrMalformed();
  if ((p[0] >> 4) == 4) {
    if (n < kIpv4Header) return ErrMalformed();
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, the smallest header
    // allowed.
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    std::size_t total = Get16(p + 2);
    // A total below n is accepted, as links pad short packets; a total above n means the packet
    // was cut off.
    if (ihl < kIpv4Header || ihl > n || total < ihl || total > n) return ErrMalformed();
    if (Fold(Sum(p, ihl)) != 0xffff) return ErrMalformed();
    std::uint16_t frag = Get16(p + 6);
    // More-fragments or a non-zero offset marks a fragment. Don't-fragment (0x4000) is in neither
    // mask and passes.
    if ((frag & 0x2000) || (frag & 0x1fff)) return ErrFragment();
    r.src = IpAddr::V4(p + 12);
    r.dst = IpAddr::V4(p + 16);
    r.proto = p[9];
    r.transport = ihl;
    r.end = total;
    return {r, {}};
  }
  if ((p[0] >> 4) == 6) {
    if (n < kIpv6Header) return ErrMalformed();
    std::size_t total = kIpv6Header + Get16(p + 4);
    if (total > n) return ErrMalformed();
    r.src = IpAddr::V6(p + 8);
    r.dst = IpAddr::V6(p + 24);
    std::uint8_t next = p[6];
    std::size_t off = kIpv6Header;
    // The bound stops a long chain from holding the loop: seven extension headers can precede the
    // transport header, and with eight the packet is malformed.
    for (int hops = 0; hops < 8; ++hops) {
      if (next == 0 || next == 43 || next == 60) {
        if (off + 8 > total) return ErrMalformed();
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 2 means 24.
        std::size_t len = (std::size_t(p[off + 1]) + 1) * 8;
        if (off + len > total) return ErrMalformed();
        next = p[off];
        off += len;
        continue;
      }
      if (next == 44) return ErrFragment();
      r.proto = next;
      r.transport = off;
      r.end = total;
      return {r, {}};
    }
    return ErrMalformed();
  }
  return ErrMalformed();
}

// The caller provides 20 or 40 writable bytes at o and keeps the length within 16 bits, since the
// casts cut off anything higher.
void WriteIpHeader(std::uint8_t* o, const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                   std::size_t payloadLen, std::uint8_t ttl) noexcept {
  if (!src.v6) {
    o[0] = 0x45, o[1] = 0;
    Put16(o + 2, static_cast<std::uint16_t>(kIpv4Header + payloadLen));
    Put32(o + 4, 0x00004000);  // id 0, don't fragment
    o[8] = ttl, o[9] = proto;
    // The checksum field must be zero while the header is summed. The IPv6 header has no checksum,
    // so that branch ends without one.
    o[10] = o[11] = 0;
    std::memcpy(o + 12, src.b.data(), 4);
    std::memcpy(o + 16, dst.b.data(), 4);
    Put16(o + 10, static_cast<std::uint16_t>(~Fold(Sum(o, kIpv4Header))));
    return;
  }
  Put32(o, 0x60000000);
  Put16(o + 4, static_cast<std::uint16_t>(payloadLen));
  o[6] = proto, o[7] = ttl;
  std::memcpy(o + 8, src.b.data(), 16);
  std::memcpy(o + 24, dst.b.data(), 16);
}

namespace {

// An ICMP (ICMPv6) message type that reports an error; no error is ever
// sent about one of those.
bool IsIcmpError(bool v6, std::uint8_t type) noexcept {
  // ICMPv6 keeps types 0 to 127 for errors, so an echo request (128) may still be answered.
  if (v6) return type < 128;
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

}  // namespace

std::vector<std::uint8_t> PacketTooBig(std::span<const std::uint8_t> p, std::size_t mtu) {
  if (p.empty()) return {};
  const bool v6 = (p[0] >> 4) == 6;
  if (!v6 && (p[0] >> 4) != 4) return {};
  const std::size_t iph = IpHeaderLen(v6);
  if (p.size() < iph) return {};
  IpAddr src, dst;
  std::size_t quote;
  if (v6) {
    src = IpAddr::V6(p.data() + 8), dst = IpAddr::V6(p.data() + 24);
    if (p[6] == kProtoIcmp6 && p.size() > iph && IsIcmpError(true, p[iph])) return {};
    // The reply must itself fit the minimum IPv6 MTU.
    quote = std::min<std::size_t>(p.size(), 1280 - iph - 8);
  } else {
    const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < iph || ihl > p.size()) return {};
    const std::uint16_t frag = Get16(p.data() + 6);
    // Without don't-fragment a router would have split the packet, and a later fragment lacks the
    // transport header the sender needs to find its flow.
    if (!(frag & 0x4000) || (frag & 0x1fff)) return {};
    src = IpAddr::V4(p.data() + 12), dst = IpAddr::V4(p.data() + 16);
    if ((dst.b[0] & 0xf0) == 0xe0) return {};
    if (p[9] == kProtoIcmp && p.size() > ihl && IsIcmpError(false, p[ihl])) return {};
    // As much as a 576-byte reply holds (RFC 1812).
    quote = std::min<std::size_t>(p.size(), 576 - iph - 8);
  }
  // For a 1500-byte IPv4 packet the quote is 548 bytes, msg is 556 and the whole reply is 576.
  const std::size_t msg = 8 + quote;
  std::vector<std::uint8_t> out(iph + msg, 0);
  WriteIpHeader(out.data(), dst, src, v6 ? kProtoIcmp6 : kProtoIcmp, msg);
  std::uint8_t* m = out.data() + iph;
  if (v6) {
    m[0] = kIcmp6TooBig;
    Put32(m + 4, static_cast<std::uint32_t>(std::min<std::size_t>(mtu, 0xffffffff)));
  } else {
    m[0] = kIcmpUnreachable, m[1] = kIcmpFragNeeded;
    Put16(m + 6, static_cast<std::uint16_t>(std::min<std::size_t>(mtu, 0xffff)));
  }
  std::memcpy(m + 8, p.data(), quote);
  const std::uint32_t pseudo = v6 ? PseudoSum(dst, src, kProtoIcmp6, msg) : 0;
  // The checksum field is still zero from the vector's fill, so the message can be summed as it
  // stands. ICMP for IPv4 has no pudding of addresses in its sum, hence pseudo 0.
  Put16(m + 2, static_cast<std::uint16_t>(~Fold(pseudo + Sum(m, msg))));
  return out;
}

}  // namespace ostrel::transport::netstack
