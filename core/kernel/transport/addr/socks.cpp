/*
 * Builds, measures, prints and reads addresses in SOCKS5 byte form, and wraps them in UDP
 * datagrams. Functions that get a finished buffer, such as SplitAddr, IsWholeAddr and AddrString,
 * take its size from AnnouncedLen, while the stream readers switch on the type byte themselves
 * because the length is known only as bytes arrive. IPv4-mapped IPv6 addresses become IPv4 on the
 * paths through WriteIpUnmapped, and also when printed or turned into a UDP address;
 * AddrFromStdAddrPort keeps them as IPv6. View results point into the caller's buffer, which must
 * outlive them, while Addr owns its bytes.
 */
#include "core/kernel/transport/addr/socks.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"

namespace ostrel::transport::socks5 {

namespace {

namespace ip = boost::asio::ip;

// A function-local static is built on the first call, so other static initialisers can use the
// error in any order. SocksError and the named accessors hand out this same object.
const Error& Code7() {
  static const Error e = Error::New("SOCKS error: 7");
  return e;
}
const Error& Code8() {
  static const Error e = Error::New("SOCKS error: 8");
  return e;
}

// Needs at least two bytes, and the view must end exactly at the port. Callers cut off trailing
// data first.
std::uint16_t PortOf(AddrView a) {
  return static_cast<std::uint16_t>((a[a.size() - 2] << 8) | a[a.size() - 1]);
}

void PutPort(std::vector<std::uint8_t>& b, std::uint16_t port) {
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// The length the type byte (and, for names, the length byte) announces; 0
// when the view cannot tell.
std::size_t AnnouncedLen(std::span<const std::uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case AtypIPv4: return 1 + 4 + 2;
    case AtypIPv6: return 1 + 16 + 2;
    // A name of 11 bytes gives 1 + 1 + 11 + 2 = 15. With only the type byte at hand the length is
    // still unknown, hence the 0.
    case AtypDomainName:
      if (b.size() < 2) return 0;
      return 1 + 1 + static_cast<std::size_t>(b[1]) + 2;
    default: return 0;
  }
}

// Writes port only on success. Signs and spaces are refused, while leading zeros pass, so "0080"
// gives 80.
bool ParseDecimalPort(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is.
    if (v > 65535) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

void PutV4(std::vector<std::uint8_t>& b, const ip::address_v4& v4) {
  b.push_back(AtypIPv4);
  auto bytes = v4.to_bytes();
  b.insert(b.end(), bytes.begin(), bytes.end());
}

void PutV6(std::vector<std::uint8_t>& b, const ip::address_v6& v6) {
  b.push_back(AtypIPv6);
  auto bytes = v6.to_bytes();
  b.insert(b.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::size_t WriteIpUnmapped(std::uint8_t* out, const ip::address& a, std::uint16_t port) {
  std::size_t n = 0;
  auto put = [&](std::uint8_t atyp, const auto& bytes) {
    out[n++] = atyp;
    std::memcpy(out + n, bytes.data(), bytes.size());
    n += bytes.size();
  };
  if (a.is_v4()) put(AtypIPv4, a.to_v4().to_bytes());
  else if (a.to_v6().is_v4_mapped()) put(AtypIPv4, ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_bytes());
  else put(AtypIPv6, a.to_v6().to_bytes());
  out[n++] = static_cast<std::uint8_t>(port >> 8);
  out[n++] = static_cast<std::uint8_t>(port & 0xff);
  return n;
}

namespace {

Addr FromIpUnmapped(const ip::address& a, std::uint16_t port) {
  std::uint8_t b[MaxIpAddrLen];
  std::size_t n = WriteIpUnmapped(b, a, port);
  return Addr(std::vector<std::uint8_t>(b, b + n));
}

}  // namespace

// --- errors -------------------------------------------------------------

Error SocksError(std::uint8_t code) {
  if (code == 7) return Code7();
  if (code == 8) return Code8();
  return Error::New(Sprintf("SOCKS error: %d", code));
}
const Error& ErrCommandNotSupported() { return Code7(); }
const Error& ErrAddressNotSupported() { return Code8(); }
const Error& ErrAuthFailed() {
  static const Error e = Error::New("auth failed");
  return e;
}
const Error& ErrVersion() {
  static const Error e = Error::New("SOCKS version error");
  return e;
}
const Error& ErrReserved() {
  static const Error e = Error::New("reserved fields should be zero");
  return e;
}

// Tries the two sentinels first, then falls back on the message text, since SocksError makes the
// other codes as plain text errors. "SOCKS error: 5" gives 5; the prefix alone, a non-digit after
// it, or a number above 255 gives nullopt.
std::optional<std::uint8_t> ErrorCode(const Error& e) {
  if (e.Is(Code7())) return 7;
  if (e.Is(Code8())) return 8;
  constexpr std::string_view prefix = "SOCKS error: ";
  const std::string& t = e.Text();
  if (t.size() <= prefix.size() || t.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = prefix.size(); i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// --- text form ----------------------------------------------------------

std::string AddrString(AddrView a) {
  std::size_t need = AnnouncedLen(a);
  if (need == 0 || a.size() < need) return ":";
  std::string host;
  // The view may hold more than the address, so it is cut to the announced length before the port
  // is taken from its end.
  std::uint16_t port = PortOf(a.first(need));
  switch (a[0]) {
    case AtypIPv4: {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), a.data() + 1, 4);
      host = ip::address_v4(b).to_string();
      break;
    }
    case AtypIPv6: {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), a.data() + 1, 16);
      ip::address_v6 v6(b);
      if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string() + ":" + std::to_string(port);
      host = v6.to_string();
      break;
    }
    case AtypDomainName:
      host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      break;
  }
  return net::JoinHostPort(host, port);
}

std::string Addr::String() const { return AddrString(b_); }

// --- reading ------------------------------------------------------------

Task<ReadByteResult> ReadByte(net::Conn& r) {
  if (auto* bc = dynamic_cast<net::BufferedConn*>(&r)) {
    net::ByteResult br = co_await bc->ReadByte();
    co_return ReadByteResult{static_cast<std::uint8_t>(br.value()), br.err()};
  }
  std::uint8_t b = 0;
  Error err = co_await net::ReadExact(r, std::span(&b, 1));
  co_return ReadByteResult{b, err};
}

Task<ReadAddrResult> ReadAddr(net::Conn& r, std::span<std::uint8_t> buf) {
  // Demanding room for the longest address up front means no later subspan can pass the end of
  // buf, whatever length a name announces.
  if (buf.size() < MaxAddrLen) co_return ReadAddrResult{{}, errors::ShortBuffer()};
  // The address came with the bytes in front of it, nearly always: from a
  // buffered connection it is taken without a read's coroutines.
  if (!net::TakeBuffered(r, buf.first(1))) {
    if (Error e = co_await net::ReadExact(r, buf.first(1))) co_return ReadAddrResult{{}, e};
  }
  switch (buf[0]) {
    case AtypIPv4: {
      // Four address bytes and two port bytes. The fallback reads all six again, so it relies on a
      // failed take leaving the stream where it was.
      if (net::TakeBuffered(r, buf.subspan(1, 6))) co_return ReadAddrResult{buf.first(7), {}};
      Error e = co_await net::ReadExact(r, buf.subspan(1, 6));
      co_return ReadAddrResult{buf.first(7), e};
    }
    case AtypDomainName: {
      if (Error e = co_await net::ReadExact(r, buf.subspan(1, 1))) co_return ReadAddrResult{{}, e};
      std::size_t n = buf[1];
      // Reads the name and the port together: 13 bytes for a name of 11, giving a view of 15. At n
      // = 255 the read ends at byte 259, exactly MaxAddrLen. The view is returned even when this
      // read fails, so callers must look at the error before using it.
      Error e = co_await net::ReadExact(r, buf.subspan(2, n + 2));
      co_return ReadAddrResult{buf.first(n + 4), e};
    }
    case AtypIPv6: {
      Error e = co_await net::ReadExact(r, buf.subspan(1, 18));
      co_return ReadAddrResult{buf.first(19), e};
    }
    default: co_return ReadAddrResult{{}, ErrAddressNotSupported()};
  }
}

// Reads the type, and for a name its length, before allocating, so the buffer gets its final size
// at once. If the last read fails, the result carries both the error and an incomplete address.
Task<ReadAddr0Result> ReadAddr0(net::Conn& r) {
  ReadByteResult t = co_await ReadByte(r);
  if (t.err()) co_return ReadAddr0Result{{}, t.err()};
  std::vector<std::uint8_t> b;
  switch (t.value()) {
    case AtypIPv4: b.resize(7); break;
    case AtypIPv6: b.resize(19); break;
    case AtypDomainName: {
      ReadByteResult n = co_await ReadByte(r);
      if (n.err()) co_return ReadAddr0Result{{}, n.err()};
      b.resize(static_cast<std::size_t>(n.value()) + 4);
      b[1] = n.value();
      break;
    }
    default: co_return ReadAddr0Result{{}, ErrAddressNotSupported()};
  }
  b[0] = t.value();
  // A name's length byte is already consumed and stored in b[1], so the rest starts one byte later
  // than for an IP.
  std::size_t from = t.value() == AtypDomainName ? 2 : 1;
  Error e = co_await net::ReadExact(r, std::span(b).subspan(from));
  co_return ReadAddr0Result{Addr(std::move(b)), e};
}

AddrView SplitAddr(std::span<const std::uint8_t> b) {
  std::size_t need = AnnouncedLen(b);
  if (need == 0 || b.size() < need) return {};
  return b.first(need);
}

bool IsWholeAddr(AddrView a) {
  const std::size_t need = AnnouncedLen(a);
  // The order matters: once the size equals a nonzero announced length, a[0] and a[1] exist and
  // may be read.
  return need != 0 && a.size() == need && !(a[0] == AtypDomainName && a[1] == 0);
}

Addr ParseAddr(std::string_view s) {
  auto [hp, splitErr] = net::SplitHostPort(s);
  if (splitErr) return {};
  const std::string& host = hp.host;
  std::uint16_t port = 0;
  if (!ParseDecimalPort(hp.port, port)) return {};
  // A zone makes the host a name: it has no place in the address form.
  if (host.find('%') == std::string::npos) {
    boost::system::error_code ec;
    ip::address a = ip::make_address(host, ec);
    if (!ec) return FromIpUnmapped(a, port);
  }
  // The length field is a single byte, so a longer name could not be represented.
  if (host.size() > 255) return {};
  std::vector<std::uint8_t> b;
  b.reserve(host.size() + 4);
  b.push_back(AtypDomainName);
  b.push_back(static_cast<std::uint8_t>(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  PutPort(b, port);
  return Addr(std::move(b));
}

Addr ParseAddrToSocksAddr(const net::Addr& a) {
  if (!a.IsValid()) return {};
  if (a.IsIp()) return FromIpUnmapped(a.IpAddr(), a.Port());
  // An address that is not an IP goes through its text form, so a port or host that ParseAddr
  // refuses gives an empty result here too.
  return ParseAddr(a.String());
}

Addr AddrFromStdAddrPort(const ip::address& a, std::uint16_t port) {
  std::vector<std::uint8_t> b;
  b.reserve(19);
  if (a.is_v4()) PutV4(b, a.to_v4());
  else PutV6(b, ip::address_v6(a.to_v6().to_bytes()));
  PutPort(b, port);
  return Addr(std::move(b));
}

// --- UDP ------------------------------------------------------------------

DecodedPacket DecodeUDPPacket(std::span<const std::uint8_t> packet) {
  // Five bytes are the three header bytes plus an address's type and first byte. SplitAddr then
  // checks the full address length.
  if (packet.size() < 5) return {{}, {}, Error::New("insufficient length of packet")};
  if (packet[0] != 0 || packet[1] != 0) return {{}, {}, ErrReserved()};
  if (packet[2] != 0) return {{}, {}, Error::New("discarding fragmented payload")};
  AddrView a = SplitAddr(packet.subspan(3));
  if (a.empty()) return {{}, {}, Error::New("failed to read UDP header")};
  // The payload starts right after the address, at offset 10 for IPv4, and may be empty. Both
  // fields are views, so the datagram must outlive them.
  return {a, packet.subspan(3 + a.size()), {}};
}

// Only an empty address is refused; other bytes are copied as given, so the caller must pass one
// whole address for the payload to be found again.
errors::Result<std::vector<std::uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const std::uint8_t> payload) {
  if (addr.empty()) return {{}, Error::New("address is invalid")};
  std::vector<std::uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {std::move(out), {}};
}

// Reads without length checks, so the caller must pass a complete address with nothing after it,
// for instance one from SplitAddr. An unknown type gives nullopt.
std::optional<net::Addr> UDPAddrOf(AddrView a) {
  std::uint16_t port = static_cast<std::uint16_t>((a[a.size() - 2] << 8) | a[a.size() - 1]);
  if (a[0] == AtypIPv4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 4);
    return net::Addr::Udp(boost::asio::ip::address_v4(b), port);
  }
  if (a[0] == AtypIPv6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data() + 1, 16);
    auto v6 = boost::asio::ip::address_v6(b);
    if (v6.is_v4_mapped()) return net::Addr::Udp(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), port);
    return net::Addr::Udp(v6, port);
  }
  if (a[0] == AtypDomainName)
    return net::Addr::Fqdn("udp", std::string(reinterpret_cast<const char*>(a.data() + 2), a[1]), port);
  return std::nullopt;
}

}  // namespace ostrel::transport::socks5

