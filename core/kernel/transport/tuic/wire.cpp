/*
 * Turns commands into TUIC bytes and back for versions 4 and 5, and splits and rejoins version 5
 * packets too large for one datagram. Encode and Parse follow the same layout, version and type
 * first and then the fields of that type, so a change to one needs the same change in the other.
 * Addresses are kept in wire form, a domain with its length byte in front, and the helpers that
 * build and print them rely on that. Fragment puts the address on fragment 0 alone, and
 * Defragger::Feed takes it from there.
 */
#include "core/kernel/transport/tuic/wire.hpp"

#include <algorithm>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/blake3/blake3.hpp"

namespace ostrel::transport::tuic {

namespace ip = boost::asio::ip;

std::string CommandTypeString(std::uint8_t t) {
  switch (t) {
    case kAuthenticate: return "Authenticate";
    case kConnect: return "Connect";
    case kPacket: return "Packet";
    case kDissociate: return "Dissociate";
    case kHeartbeat: return "Heartbeat";
    case kResponse: return "Response";
    default: return Sprintf("UnknowCommand: %#x", unsigned(t));
  }
}

// Must agree with PutAddr: an IPv4 address takes 1 + 4 + 2 = 7 bytes, "example.com" 1 + 12 + 2 =
// 15, and no address in version 5 just its type byte.
std::size_t Address::Size(std::uint8_t ver) const {
  if (ver == kVer5 && type == kAddrNone) return 1;
  return 1 + addr.size() + 2;
}

std::string Address::String() const {
  // Domains are tested before the length, because a three-letter name also has four bytes. The
  // first byte is the length and is skipped.
  if (type == kAddrDomain && !addr.empty()) {
    std::string host(addr.begin() + 1, addr.end());
    if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
    return Sprintf("%s:%d", host, port);
  }
  if (addr.size() == 4 || addr.size() == 16) return net::Addr::Udp(UdpAddr().IpAddr(), port).String();
  return "invalid AddrPort";
}

// The type is translated to the SOCKS5 numbers, 0 standing for anything else. The address bytes
// need no change, as a SOCKS5 domain has a length byte in front too.
std::vector<std::uint8_t> Address::Socks() const {
  std::uint8_t t = type == kAddrDomain ? 3 : type == kAddrIPv4 ? 1 : type == kAddrIPv6 ? 4 : 0;
  std::vector<std::uint8_t> out;
  out.reserve(addr.size() + 3);
  out.push_back(t);
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(std::uint8_t(port >> 8));
  out.push_back(std::uint8_t(port));
  return out;
}

net::Addr Address::UdpAddr() const {
  if (addr.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    return net::Addr::Udp(ip::address_v4(b), port);
  }
  if (addr.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    return net::Addr::Udp(ip::address_v6(b), port);
  }
  return net::Addr::Udp(ip::address_v4(), port);
}

namespace {

// Callers must keep the host within 255 bytes: a length of 300 would be written as 44.
Address Domain(std::string_view host, std::uint16_t port) {
  Address a;
  a.type = kAddrDomain;
  a.addr.resize(host.size() + 1);
  a.addr[0] = std::uint8_t(host.size());
  std::copy(host.begin(), host.end(), a.addr.begin() + 1);
  a.port = port;
  return a;
}

}  // namespace

errors::Result<Address> AddressFromMetadata(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (m.Host.size() > 255) return Error::New("tuic: host name longer than 255 bytes");
    return {Domain(m.Host, m.DstPort), Error{}};
  }
  // With neither host nor IP the result is an empty domain that still carries the port.
  if (!m.DstIP) return {Domain("", m.DstPort), Error{}};
  Address a;
  a.port = m.DstPort;
  if (m.DstIP->is_v4()) {
    auto b = m.DstIP->to_v4().to_bytes();
    a.type = kAddrIPv4;
    a.addr.assign(b.begin(), b.end());
  } else {
    auto b = m.DstIP->to_v6().to_bytes();
    a.type = kAddrIPv6;
    a.addr.assign(b.begin(), b.end());
  }
  return {std::move(a), Error{}};
}

Address AddressFromIp(const ip::address& addr, std::uint16_t port) {
  Address a;
  a.port = port;
  ip::address x = addr;
  if (x.is_v6() && x.to_v6().is_v4_mapped()) x = ip::make_address_v4(ip::v4_mapped, x.to_v6());
  if (x.is_v4()) {
    auto b = x.to_v4().to_bytes();
    a.type = kAddrIPv4;
    a.addr.assign(b.begin(), b.end());
  } else {
    auto b = x.to_v6().to_bytes();
    a.type = kAddrIPv6;
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

errors::Result<Address> AddressFromNetAddr(const net::Addr& a) {
  if (a.IsIp()) return {AddressFromIp(a.IpAddr(), a.Port()), Error{}};
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(a.String())) return e;
  // A bare IP takes this way and not AddressFromMetadata, which would leave a mapped address as
  // IPv6.
  if (m.DstIP && m.Host.empty()) return {AddressFromIp(*m.DstIP, m.DstPort), Error{}};
  return AddressFromMetadata(m);
}

// --- encoding -------------------------------------------------------------

namespace {

// High byte first, as on the wire: 443 becomes 01 bb.
void Put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(std::uint8_t(v >> 8));
  o.push_back(std::uint8_t(v));
}
void Put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  Put16(o, std::uint16_t(v >> 16));
  Put16(o, std::uint16_t(v));
}
void PutAddr(std::vector<std::uint8_t>& o, const Address& a, std::uint8_t ver) {
  o.push_back(a.type);
  // Version 4 has no such short form and writes the port even here; Cursor::Addr makes the same
  // distinction.
  if (ver == kVer5 && a.type == kAddrNone) return;
  o.insert(o.end(), a.addr.begin(), a.addr.end());
  Put16(o, a.port);
}

}  // namespace

// Appends to o without clearing it. On failure the version and type are already in there, so the
// caller must not send the buffer.
Error Encode(const Command& c, std::vector<std::uint8_t>& o) {
  o.push_back(c.ver);
  o.push_back(c.type);
  switch (c.type) {
    case kAuthenticate:
      // Version 5 puts the 16-byte uuid before the token, which makes 50 bytes against 34 in
      // version 4.
      if (c.ver == kVer5) o.insert(o.end(), c.uuid.begin(), c.uuid.end());
      o.insert(o.end(), c.token.begin(), c.token.end());
      break;
    case kConnect: PutAddr(o, c.addr, c.ver); break;
    case kPacket:
      // The size field has 16 bits; a longer payload would be announced with a wrapped length.
      if (c.data.size() > 0xffff) return Error::New("tuic: packet data longer than 65535 bytes");
      if (c.ver == kVer5) {
        // Only the low 16 bits of the id survive in version 5: 0x01020304 goes out as 0304.
        Put16(o, std::uint16_t(c.assocId));
        Put16(o, c.pktId);
        o.push_back(c.fragTotal);
        o.push_back(c.fragId);
        Put16(o, std::uint16_t(c.data.size()));
        PutAddr(o, c.addr, c.ver);
      } else {
        Put32(o, c.assocId);
        Put16(o, std::uint16_t(c.data.size()));
        PutAddr(o, c.addr, c.ver);
      }
      o.insert(o.end(), c.data.begin(), c.data.end());
      break;
    case kDissociate:
      if (c.ver == kVer5) Put16(o, std::uint16_t(c.assocId));
      else Put32(o, c.assocId);
      break;
    case kResponse: o.push_back(c.reply); break;
    // A heartbeat ends up here, being nothing but version and type.
    default: break;
  }
  return {};
}

std::vector<std::uint8_t> Encode(const Command& c) {
  std::vector<std::uint8_t> o;
  o.reserve(32 + c.addr.addr.size() + c.data.size());
  (void)Encode(c, o);  // a command of ours always encodes
  return o;
}

// --- parsing --------------------------------------------------------------

namespace {

// A cursor that records the first shortfall.
struct Cursor {
  Bytes b;
  std::size_t pos = 0;
  // Total length wanted, counted from the start of the command and not from pos; zero while
  // nothing was short.
  std::size_t need = 0;
  // Once a check has failed, later ones fail too, so Parse can go on through its steps without
  // reading, and need keeps its first value. At pos 3, asking for 258 bytes of a shorter buffer
  // sets need to 261.
  bool Have(std::size_t n) {
    if (need) return false;
    if (b.size() - pos >= n) return true;
    need = pos + n;
    return false;
  }
  // The readers from here to Take do no bounds check; a successful Have for their bytes must come
  // first.
  std::uint8_t U8() { return b[pos++]; }
  std::uint16_t U16() {
    std::uint16_t v = std::uint16_t(b[pos] << 8 | b[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t U32() {
    // Two statements, because the operands of a single | could be evaluated in either order and
    // swap the halves.
    std::uint32_t v = std::uint32_t(U16()) << 16;
    return v | U16();
  }
  void Take(std::uint8_t* out, std::size_t n) {
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(pos), n, out);
    pos += n;
  }
  bool Addr(Address& a, std::uint8_t ver) {
    if (!Have(1)) return false;
    a.type = U8();
    if (ver == kVer5 && a.type == kAddrNone) return true;
    std::size_t n = 0;
    if (a.type == kAddrDomain) {
      if (!Have(1)) return false;
      // The length byte is looked at but not consumed, so Take copies it as the first byte of
      // addr. A length of 11 gives 12 bytes, and 255 gives 256 without wrapping, as the sum is an
      // int.
      n = 1 + b[pos];
    } else if (a.type == kAddrIPv4) {
      n = 4;
    } else if (a.type == kAddrIPv6) {
      n = 16;
    }
    // An unknown type leaves n at zero, so just a port is read for it.
    if (!Have(n + 2)) return false;
    a.addr.resize(n);
    Take(a.addr.data(), n);
    a.port = U16();
    return true;
  }
};

}  // namespace

// The caller looks at err first, then at need: if it is not zero, the command is only partly
// filled and should be parsed again from the start with at least that many bytes. Otherwise used
// tells where the next command begins.
ParseResult Parse(Bytes b) {
  ParseResult r;
  Cursor c{b};
  if (!c.Have(2)) {
    r.need = c.need;
    return r;
  }
  Command& cmd = r.cmd;
  cmd.ver = c.U8();
  cmd.type = c.U8();
  if (cmd.ver != kVer4 && cmd.ver != kVer5) {
    r.err = Errorf("tuic: unknown version %d", cmd.ver);
    return r;
  }
  bool v5 = cmd.ver == kVer5;
  switch (cmd.type) {
    case kAuthenticate:
      // When the uuid is short, the token check below fails as well and need stays 18; with 18
      // bytes there, the next answer is 50.
      if (v5 && c.Have(16)) c.Take(cmd.uuid.data(), 16);
      if (c.Have(32)) c.Take(cmd.token.data(), 32);
      break;
    case kConnect: c.Addr(cmd.addr, cmd.ver); break;
    case kPacket: {
      std::size_t size = 0;
      if (v5 && c.Have(8)) {
        cmd.assocId = c.U16();
        cmd.pktId = c.U16();
        cmd.fragTotal = c.U8();
        cmd.fragId = c.U8();
        size = c.U16();
      } else if (!v5 && c.Have(6)) {
        cmd.assocId = c.U32();
        size = c.U16();
      }
      // If the fixed fields were short, size is still zero, but Addr fails on the recorded
      // shortfall and nothing is read.
      if (c.Addr(cmd.addr, cmd.ver) && c.Have(size)) {
        cmd.data.resize(size);
        c.Take(cmd.data.data(), size);
      }
      break;
    }
    case kDissociate:
      if (v5 && c.Have(2)) cmd.assocId = c.U16();
      if (!v5 && c.Have(4)) cmd.assocId = c.U32();
      break;
    case kResponse:
      if (!v5 && c.Have(1)) cmd.reply = c.U8();
      break;
    default: break;
  }
  r.need = c.need;
  r.used = c.pos;
  return r;
}

// For input that will not grow: a shortfall becomes an error here. The count of used bytes is
// dropped, so bytes after the command go unnoticed.
errors::Result<Command> ParseWhole(Bytes b) {
  ParseResult r = Parse(b);
  if (r.err) return r.err;
  if (r.need) return errors::UnexpectedEOF();
  return {std::move(r.cmd), Error{}};
}

Error ExpectType(const Command& c, std::uint8_t t) {
  if (c.type == t) return {};
  return Errorf("error command type: %s", CommandTypeString(c.type));
}

std::array<std::uint8_t, 32> GenTKN(std::string_view token) {
  std::array<std::uint8_t, 32> out{};
  blake3::Hash({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}, out);
  return out;
}

// --- fragments --------------------------------------------------------------

errors::Result<std::vector<Command>> Fragment(const Command& p, std::size_t size) {
  if (size == 0) return Error::New("tuic: no room for a fragment's payload");
  // Rounds up: 3000 bytes at 1168 give (3000 + 1167) / 1168 = 3. An empty datagram still needs one
  // packet.
  std::size_t total = p.data.empty() ? 1 : (p.data.size() + size - 1) / size;
  if (total > 255) return Errorf("tuic: a datagram of %d bytes needs more than 255 fragments", p.data.size());
  std::vector<Command> out(total);
  for (std::size_t i = 0; i < total; ++i) {
    Command& f = out[i];
    f.ver = kVer5;
    f.type = kPacket;
    f.assocId = p.assocId;
    f.pktId = p.pktId;
    f.fragTotal = std::uint8_t(total);
    f.fragId = std::uint8_t(i);
    // The others keep the default address, which costs one byte and leaves the room to the
    // payload.
    if (i == 0) f.addr = p.addr;
    std::size_t from = i * size, n = std::min(size, p.data.size() - from);
    f.data.assign(p.data.begin() + static_cast<std::ptrdiff_t>(from),
                  p.data.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  return {std::move(out), Error{}};
}

std::optional<Command> Defragger::Feed(Command p, std::int64_t now) {
  // An unsplit packet passes straight through, without the lock or a bag.
  if (p.fragTotal <= 1) return p;
  if (p.fragId >= p.fragTotal) return std::nullopt;
  std::lock_guard lk(mu_);
  // Old bags are removed only when another fragment arrives; there is no timer.
  std::erase_if(bags_, [now](const auto& e) { return now - e.second.touched > kExpireMs; });
  // The packet id is the whole key, so fragments of different associations must not share a
  // Defragger.
  auto it = std::find_if(bags_.begin(), bags_.end(), [&](const auto& e) { return e.first == p.pktId; });
  if (it == bags_.end()) {
    // When full, the bag that has waited longest since its last fragment makes room.
    if (bags_.size() >= kMaxBags)
      bags_.erase(std::min_element(bags_.begin(), bags_.end(), [](const auto& a, const auto& b) {
        return a.second.touched < b.second.touched;
      }));
    bags_.emplace_back(p.pktId, Bag{});
    // Adding an element may invalidate iterators, so it is taken anew.
    it = bags_.end() - 1;
  }
  Bag& bag = it->second;
  bag.touched = now;
  // True for a fresh bag as well, whose empty list gets its slots here.
  if (bag.frags.size() != p.fragTotal) {
    bag.frags.assign(p.fragTotal, std::nullopt);
    bag.count = 0;
  }
  auto& slot = bag.frags[p.fragId];
  if (slot) return std::nullopt;
  slot = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;
  Command whole = std::move(*bag.frags[0]);
  for (std::size_t i = 1; i < bag.frags.size(); ++i)
    whole.data.insert(whole.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  whole.fragTotal = 1;
  whole.fragId = 0;
  // The bag reference is dead after this, so the pieces are joined first.
  bags_.erase(it);
  // Up to 255 fragments can add up to more than a packet's 16-bit size field allows; such a sum is
  // dropped, its bag already gone.
  if (whole.data.size() > 0xffff) return std::nullopt;
  return whole;
}

}  // namespace ostrel::transport::tuic
