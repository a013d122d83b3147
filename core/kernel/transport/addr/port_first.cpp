/*
 * Converts addresses between the SOCKS5 layout, which ends with the port, and a layout that starts
 * with it. The two number their address types differently, so each function maps the type byte as
 * well as moving the port. ReadPortThenAddress works out from the type how many bytes to take from
 * the stream, then leaves the conversion to ParsePortThenAddress.
 */
#include "core/kernel/transport/addr/port_first.hpp"

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::portfirst {

std::vector<std::uint8_t> PortThenAddress(socks5::AddrView a) {
  std::vector<std::uint8_t> out;
  if (!socks5::IsWholeAddr(a)) return out;
  std::size_t n = a.size();
  out.push_back(a[n - 2]);
  out.push_back(a[n - 1]);
  switch (a[0]) {
    case socks5::AtypIPv4: out.push_back(AtypIPv4); break;
    case socks5::AtypDomainName: out.push_back(AtypDomain); break;
    case socks5::AtypIPv6: out.push_back(AtypIPv6); break;
    default: return {};
  }
  // Drops the old type byte and the trailing port. A name's length byte stays in front of the
  // name, as both layouts have it there.
  out.insert(out.end(), a.begin() + 1, a.end() - 2);
  return out;
}

// The four-byte minimum makes b[3] readable, which a name needs for its length. On failure used
// stays 0; on success it is 3 + len, so an IPv4 address takes 7 bytes and anything after them is
// left to the caller.
socks5::Addr ParsePortThenAddress(std::span<const std::uint8_t> b, std::size_t& used) {
  used = 0;
  if (b.size() < 4) return {};
  std::vector<std::uint8_t> out;
  std::size_t len = 0;
  switch (b[2]) {
    case AtypIPv4:
      out.push_back(socks5::AtypIPv4);
      len = 4;
      break;
    case AtypIPv6:
      out.push_back(socks5::AtypIPv6);
      len = 16;
      break;
    case AtypDomain:
      out.push_back(socks5::AtypDomainName);
      len = 1 + static_cast<std::size_t>(b[3]);
      break;
    default: return {};
  }
  if (b.size() < 3 + len) return {};
  out.insert(out.end(), b.begin() + 3, b.begin() + 3 + static_cast<std::ptrdiff_t>(len));
  out.push_back(b[0]);
  out.push_back(b[1]);
  used = 3 + len;
  return socks5::Addr(std::move(out));
}

Task<errors::Result<socks5::Addr>> ReadPortThenAddress(net::Conn& r) {
  std::uint8_t b[3 + 1 + 255];
  // Port, type and one address byte can be read for every known type without running past the
  // address. For a name that fourth byte is its length, which settles how much is left.
  if (Error e = co_await net::ReadExact(r, std::span(b, 4))) co_return errors::Result<socks5::Addr>{{}, e};
  std::size_t len = 0;
  switch (b[2]) {
    case AtypIPv4: len = 4; break;
    case AtypIPv6: len = 16; break;
    case AtypDomain: len = 1 + static_cast<std::size_t>(b[3]); break;
    default: co_return errors::Result<socks5::Addr>{{}, Errorf("unknown address type: %d", int(b[2]))};
  }
  // The first address byte is already in b[3], so IPv4 needs 3 more bytes and a name of 11 needs
  // 11. A zero-length name has len 1 and needs no second read.
  if (len > 1)
    if (Error e = co_await net::ReadExact(r, std::span(b + 4, len - 1))) co_return errors::Result<socks5::Addr>{{}, e};
  std::size_t used = 0;
  socks5::Addr a = ParsePortThenAddress(std::span(b, 3 + len), used);
  co_return errors::Result<socks5::Addr>{std::move(a), {}};
}

}  // namespace ostrel::transport::portfirst
