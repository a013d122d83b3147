/*
 * Builds and reads VLESS headers and wraps byte streams so that callers see plain reads and
 * writes. On the client, a SOCKS5 address becomes a DstAddr, and Conn sends it inside the request
 * together with the first payload, then strips the server's response before the first read. On the
 * server, ReadRequest pulls a header off the stream and hands the bytes to ParseRequest, while
 * ServerConn answers with its own header on the first write. PacketConn cuts a stream into
 * datagrams, and PacketAddrConn adds an address to each of them. One atomic flag per direction
 * records whether a header is already done.
 */
#include "core/kernel/transport/vless/vless.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/common/utils/varint.hpp"

namespace ostrel::transport::vless {

namespace {

namespace ip = boost::asio::ip;

std::span<const std::uint8_t> U8(std::span<const std::byte> p) {
  return {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()};
}

using utils::GetVarint;
using utils::PutVarint;

Error Truncated() { return Error::New("vless: truncated addons"); }

}  // namespace

// --- destinations -------------------------------------------------------------

const socks5::Addr& PacketAddrTarget() {
  // A function-local static is parsed once, on first use, and its initialisation is thread-safe,
  // so callers may keep the reference.
  static const socks5::Addr a = socks5::ParseAddr("sp.packet-addr.v2fly.arpa:443");
  return a;
}

net::Addr ToNetAddr(socks5::AddrView a) {
  // This check makes the indexing below valid: the last two bytes are the port and the length fits
  // the type. Anything else gives an empty address. Port bytes 0x01 0xBB give 443.
  if (!socks5::IsWholeAddr(a)) return {};
  std::uint16_t port = static_cast<std::uint16_t>((a[a.size() - 2] << 8) | a[a.size() - 1]);
  if (a[0] == socks5::AtypIPv4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 4);
    return net::Addr::Udp(ip::address_v4(b), port);
  }
  if (a[0] == socks5::AtypIPv6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 16);
    return net::Addr::Udp(ip::address_v6(b), port);
  }
  // A name is stored as type, length, characters, so the text starts at offset 2 and a[1] is its
  // length.
  return net::Addr::Fqdn("udp", std::string(reinterpret_cast<const char*>(a.data()) + 2, a[1]), port);
}

// --- addons ---------------------------------------------------------------------

std::vector<std::uint8_t> EncodeAddons(const Addons& a) {
  std::vector<std::uint8_t> b;
  auto field = [&b](std::uint8_t tag, const std::string& v) {
    if (v.empty()) return;
    b.push_back(tag);
    PutVarint(b, v.size());
    b.insert(b.end(), v.begin(), v.end());
  };
  // Each tag is field number << 3 | wire type 2 (length-delimited): 0x0a is field 1 and 0x12 is
  // field 2. A Flow of "xtls-rprx-vision" becomes 0x0a, 0x10 and the 16 characters, 18 bytes in
  // all.
  field(0x0a, a.Flow);
  field(0x12, a.Seed);
  return b;
}

// Walks the protobuf fields and steps over unknown ones by their wire type, so added fields do not
// break decoding. Empty input gives empty Addons, and a repeated field keeps its last value.
errors::Result<Addons> DecodeAddons(std::span<const std::uint8_t> b) {
  Addons a;
  std::size_t at = 0;
  while (at < b.size()) {
    std::uint64_t key = 0;
    if (!GetVarint(b, at, key)) return {{}, Truncated()};
    // The key 0x12 splits into wire type 2 and field 2, which is Seed.
    std::uint64_t wire = key & 7, field = key >> 3;
    std::uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!GetVarint(b, at, v)) return {{}, Truncated()};
        break;
      case 1:
      case 5: {
        std::size_t n = wire == 1 ? 8 : 4;
        if (b.size() - at < n) return {{}, Truncated()};
        at += n;
        break;
      }
      case 2: {
        // The length is compared with the bytes left, not added to the position, so a huge value
        // cannot overflow past the check.
        if (!GetVarint(b, at, v) || v > b.size() - at) return {{}, Truncated()};
        std::string s(reinterpret_cast<const char*>(b.data()) + at, static_cast<std::size_t>(v));
        at += static_cast<std::size_t>(v);
        if (field == 1) a.Flow = std::move(s);
        if (field == 2) a.Seed = std::move(s);
        break;
      }
      default: return {{}, Error::New("vless: bad addons wire type")};
    }
  }
  return {std::move(a), {}};
}

// --- client ------------------------------------------------------------------------

std::optional<DstAddr> DstFromSocks(socks5::AddrView a, bool udp) {
  if (!socks5::IsWholeAddr(a)) return std::nullopt;
  DstAddr d;
  d.UDP = udp;
  d.Port = static_cast<std::uint16_t>((a[a.size() - 2] << 8) | a[a.size() - 1]);
  switch (a[0]) {
    case socks5::AtypIPv4: d.AddrType = AtypIPv4; break;
    case socks5::AtypIPv6: d.AddrType = AtypIPv6; break;
    default: d.AddrType = AtypDomain; break;
  }
  // Dropping the type byte and the two port bytes leaves the bare address. An IPv4 address of 7
  // bytes leaves 4, and a name keeps its length byte, which the wire form also needs.
  d.Addr.assign(a.begin() + 1, a.end() - 2);
  return d;
}

std::vector<std::uint8_t> EncodeRequest(const UUID& id, const Addons* addons, const DstAddr& dst,
                                        std::span<const std::byte> payload) {
  std::vector<std::uint8_t> enc = addons ? EncodeAddons(*addons) : std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> b;
  // 22 covers the fixed bytes: version 1, user ID 16, addons length 1, command 1, port 2 and
  // address type 1.
  b.reserve(22 + enc.size() + dst.Addr.size() + payload.size());
  b.push_back(0);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(static_cast<std::uint8_t>(enc.size()));
  b.insert(b.end(), enc.begin(), enc.end());
  // A Mux request ends its header at the command: no port or address follows, and ParseRequest
  // likewise expects none.
  if (dst.Mux) {
    b.push_back(CommandMux);
  } else {
    b.push_back(dst.UDP ? CommandUDP : CommandTCP);
    b.push_back(static_cast<std::uint8_t>(dst.Port >> 8));
    b.push_back(static_cast<std::uint8_t>(dst.Port));
    b.push_back(dst.AddrType);
    b.insert(b.end(), dst.Addr.begin(), dst.Addr.end());
  }
  auto p = U8(payload);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

Conn::Conn(net::ConnPtr inner, const Client& client, DstAddr dst)
    : ConnWrapper(std::move(inner)), dst_(std::move(dst)), id_(client.ID), addons_(client.RequestAddons) {}

Task<Error> ReadResponse(net::Conn& r) {
  std::uint8_t h[2];
  if (Error e = co_await ReadFull(r, h)) co_return e;
  if (h[0] != 0) co_return Error::New("unexpected response version");
  if (h[1] != 0) {
    // The addons length is one byte, so 255 bytes hold the longest possible addons.
    std::uint8_t skip[255];
    if (Error e = co_await ReadFull(r, std::span(skip, h[1]))) co_return e;
  }
  co_return Error();
}

// The flag is set only after the whole response has been consumed, so the caller's first bytes are
// the payload that follows it. Later reads go straight to the inner connection.
Task<IoResult> Conn::Read(std::span<std::byte> p) {
  if (!received_.load(std::memory_order_acquire)) {
    if (Error e = co_await ReadResponse(*conn_)) co_return IoResult{0, e};
    received_.store(true, std::memory_order_release);
  }
  co_return co_await conn_->Read(p);
}

Task<IoResult> Conn::Write(std::span<const std::byte> p) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
  // Header and payload leave in a single inner write. An empty p is valid and sends the header
  // alone, which is how the request goes out when the client has nothing to say yet.
  std::vector<std::uint8_t> req = EncodeRequest(id_, addons_ ? &*addons_ : nullptr, dst_, p);
  IoResult w = co_await conn_->Write(std::as_bytes(std::span(req)));
  if (w.err()) co_return IoResult{0, w.err()};
  sent_.store(true, std::memory_order_release);
  // The count covers the caller's bytes only; the header in front of them is not reported.
  co_return IoResult{p.size(), {}};
}

// --- datagrams ----------------------------------------------------------------------

Task<net::PacketReadResult> PacketConn::ReadFrom(std::span<std::byte> p) {
  std::uint8_t h[2];
  if (Error e = co_await ReadFull(*stream_, h)) co_return net::PacketReadResult{0, {}, e};
  // The length is big-endian: bytes 0x05 0xDC announce 1500 bytes of payload.
  std::size_t n = (static_cast<std::size_t>(h[0]) << 8) | h[1];
  if (n > p.size()) {
    // The datagram is taken off the stream whole so the next one starts in
    // place; it is not handed on in pieces.
    std::vector<std::uint8_t> sink(n);
    if (Error e = co_await ReadFull(*stream_, sink)) co_return net::PacketReadResult{0, {}, e};
    co_return net::PacketReadResult{0, {}, errors::ShortBuffer()};
  }
  auto into = std::span(reinterpret_cast<std::uint8_t*>(p.data()), n);
  if (Error e = co_await ReadFull(*stream_, into)) co_return net::PacketReadResult{0, {}, e};
  co_return net::PacketReadResult{n, rAddr_, {}};
}

// The address argument is ignored because the stream has one fixed peer. Length and payload share
// one buffer, so they go out in one write; a 300-byte datagram starts with 0x01 0x2C.
Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> p, const net::Addr&) {
  if (p.size() > MaxPacketSize) co_return IoResult{0, Error::New("packet too large")};
  std::vector<std::byte> b(2 + p.size());
  b[0] = static_cast<std::byte>(p.size() >> 8);
  b[1] = static_cast<std::byte>(p.size() & 0xff);
  if (!p.empty()) std::memcpy(b.data() + 2, p.data(), p.size());
  IoResult w = co_await stream_->Write(b);
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

Task<net::PacketReadResult> PacketAddrConn::ReadFrom(std::span<std::byte> p) {
  // The scratch buffer has the full datagram size because the address prefix takes room too: a
  // payload that fits p might not fit together with its prefix.
  std::vector<std::byte> b(MaxPacketSize);
  for (;;) {
    net::PacketReadResult r = co_await pc_->ReadFrom(b);
    if (r.err) co_return r;
    auto u = std::span(reinterpret_cast<const std::uint8_t*>(b.data()), r.n);
    // Families 1 and 2 are IP addresses; 3 is a name.
    std::vector<std::uint8_t> pa(u.begin(), u.end());
    // The parser numbers IPv6 as 3 and names as 2, the reverse of this framing, so the family byte
    // after the port is swapped in a copy. The else matters: without it a 2 turned into 3 would be
    // turned straight back. Lengths do not change, so used also holds for b.
    if (pa.size() >= 3 && pa[2] == 2) pa[2] = AtypIPv6;
    else if (pa.size() >= 3 && pa[2] == 3) pa[2] = AtypDomain;
    std::size_t used = 0;
    socks5::Addr a = ParsePortThenAddress(pa, used);
    if (a.empty()) continue;  // a frame without a valid address is dropped
    std::size_t n = r.n - used;
    if (n > p.size()) co_return net::PacketReadResult{0, {}, errors::ShortBuffer()};
    std::memcpy(p.data(), b.data() + used, n);
    co_return net::PacketReadResult{n, ToNetAddr(a), {}};
  }
}

Task<IoResult> PacketAddrConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
  // An address that is not an IP may have no direct SOCKS5 form, so it is tried again from its
  // text.
  if (a.empty() && !to.IsIp()) a = socks5::ParseAddr(to.String());
  std::vector<std::uint8_t> head = PortThenAddress(a);
  if (head.empty()) co_return IoResult{0, Error::New("address is invalid")};
  // The same swap as in ReadFrom, in the other direction. A non-empty head holds at least port and
  // type, so index 2 exists.
  if (head[2] == AtypIPv6) head[2] = 2;
  else if (head[2] == AtypDomain) head[2] = 3;
  std::vector<std::byte> b(head.size() + p.size());
  std::memcpy(b.data(), head.data(), head.size());
  std::memcpy(b.data() + head.size(), p.data(), p.size());
  IoResult w = co_await pc_->WriteTo(b, to);
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

// --- server ------------------------------------------------------------------------

errors::Result<Request> ParseRequest(std::span<const std::uint8_t> b, std::size_t& used) {
  used = 0;
  auto eof = [] { return errors::Result<Request>{{}, errors::UnexpectedEOF()}; };
  if (b.empty()) return eof();
  if (b[0] != 0) return {{}, Errorf("unknown version: %d", int(b[0]))};
  if (b.size() < 18) return eof();
  Request r;
  std::memcpy(r.user.data(), b.data() + 1, 16);
  std::size_t n = b[17];
  if (b.size() < 18 + n + 1) return eof();
  if (n > 0) {
    auto [a, err] = DecodeAddons(b.subspan(18, n));
    if (err) return {{}, err};
    r.addons = std::move(a);
  }
  std::size_t at = 18 + n;
  r.command = b[at++];
  if (r.command != CommandMux) {
    std::size_t k = 0;
    r.target = ParsePortThenAddress(b.subspan(at), k);
    if (r.target.empty()) {
      // The address parser returns empty both for an unknown type and for missing bytes, so the
      // type byte, if present, decides which error applies.
      if (b.size() - at >= 3 && b[at + 2] != AtypIPv4 && b[at + 2] != AtypIPv6 && b[at + 2] != AtypDomain)
        return {{}, Errorf("unknown address type: %d", int(b[at + 2]))};
      return eof();
    }
    // The target is in SOCKS5 form here, so index 1 is the length of the name.
    if (const std::uint8_t* t = r.target.data(); t[0] == socks5::AtypDomainName && t[1] == 0)
      return {{}, Error::New("empty domain name")};
    at += k;
  }
  used = at;
  return {std::move(r), {}};
}

// Reads in steps, each sized by what came before, so no byte past the header is taken and the
// payload stays on the connection. The version is read alone, so a wrong one is refused without
// waiting for more.
Task<errors::Result<Request>> ReadRequest(net::Conn& r) {
  using Out = errors::Result<Request>;
  std::uint8_t b[MaxRequestSize];
  if (Error e = co_await ReadFull(r, std::span(b, 1))) co_return Out{{}, e};
  if (b[0] != 0) co_return Out{{}, Errorf("unknown version: %d", int(b[0]))};
  if (Error e = co_await ReadFull(r, std::span(b + 1, 17))) co_return Out{{}, e};
  std::size_t n = b[17];
  if (Error e = co_await ReadFull(r, std::span(b + 18, n + 1))) co_return Out{{}, e};
  std::size_t at = 18 + n + 1;
  if (b[at - 1] != CommandMux) {
    // Four bytes are port, type and the first address byte. For a name that byte is its length,
    // which gives the remainder; IPv4 then needs 3 more and IPv6 15.
    if (Error e = co_await ReadFull(r, std::span(b + at, 4))) co_return Out{{}, e};
    std::uint8_t atyp = b[at + 2];
    std::size_t rest = atyp == AtypIPv4 ? 3 : atyp == AtypIPv6 ? 15 : atyp == AtypDomain ? b[at + 3] : 0;
    if (atyp != AtypIPv4 && atyp != AtypIPv6 && atyp != AtypDomain)
      co_return Out{{}, Errorf("unknown address type: %d", int(atyp))};
    if (rest > 0)
      if (Error e = co_await ReadFull(r, std::span(b + at + 4, rest))) co_return Out{{}, e};
    at += 4 + rest;
  }
  std::size_t used = 0;
  co_return ParseRequest(std::span(b, at), used);
}

Task<IoResult> ServerConn::Write(std::span<const std::byte> p) {
  if (written_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
  // The vector starts zeroed, so its first two bytes already are the response header: version 0
  // and no addons.
  std::vector<std::byte> b(2 + p.size());
  std::memcpy(b.data() + 2, p.data(), p.size());
  // Set before the write suspends, so a call that starts meanwhile does not add a second header.
  written_.store(true, std::memory_order_release);
  IoResult w = co_await conn_->Write(b);
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

}  // namespace ostrel::transport::vless
