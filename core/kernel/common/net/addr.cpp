/*
 * Turns endpoints into text and back: host and port are joined or split, ports and IP addresses
 * parsed, and an Addr printed according to its kind. The functions keep no state between calls.
 * Parsers report failure through an error or false, and write their output argument only on
 * success, so a caller's old value survives a bad input.
 */
#include "core/kernel/common/net/addr.hpp"

#include <fmt/format.h>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::net {

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // Without brackets the port's colon would be lost among the host's own: ::1 with 80 becomes
  // [::1]:80. A host already in brackets would get a second pair, so pass it bare.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string IpText(const boost::asio::ip::address& ip) {
  if (!ip.is_v4()) return ip.to_string();
  const auto bytes = ip.to_v4().to_bytes();
  char buf[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) buf[n++] = '.';
    unsigned v = bytes[i];
    // Leading zeros are left out but an inner zero is kept: 105 gives 1, 0, 5, while 7 gives one
    // digit. The longest text is 15 characters, so buf has room.
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, n);
}

errors::Result<HostPort> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) { return Errorf("address %s: %s", hp, why); };
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // i is the last colon and must directly follow the bracket. In [::1]:80 the bracket is at 4
    // and i is 5; in [::1]80 the last colon is at 2, inside the host. The size check above keeps
    // hp[end + 1] in range.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    h = hp.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  } else {
    h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (h.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  }
  std::string_view port = hp.substr(i + 1);
  if (port.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  if (port.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  return {HostPort{std::string(h), std::string(port)}, {}};
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
  // Five digits keep v at 99999 at most, far from overflow, before the range check. Leading zeros
  // count towards the five: 00080 is port 80, 000080 is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

namespace {
// A dotted quad in the strict form inet_pton reads (four decimal parts, none
// above 255, no leading zeros): most addresses are such, and reading them
// here spares the full parser's string copy. false sends anything else there.
bool ParseDottedQuad(std::string_view s, boost::asio::ip::address& out) {
  boost::asio::ip::address_v4::bytes_type b{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < b.size(); ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    // At most three digits were read, so 1234 fails later, at the missing dot or the end check.
    if (i == start || v > 255 || (s[start] == '0' && i - start > 1)) return false;
    b[part] = static_cast<unsigned char>(v);
  }
  if (i != s.size()) return false;
  out = boost::asio::ip::address_v4(b);
  return true;
}
}  // namespace

bool ParseIp(std::string_view text, boost::asio::ip::address& ip) {
  if (ParseDottedQuad(text, ip)) return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  ip = a;
  return true;
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::None: return "<nil>";
    case Kind::Ip: {
      std::string host = IpText(ip_);
      return JoinHostPort(host, port_);
    }
    case Kind::Fqdn: return JoinHostPort(text_, port_);
    case Kind::Text: return text_;
  }
  return {};
}

}  // namespace ostrel::net
