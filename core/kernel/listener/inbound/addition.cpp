/*
 * Pairs an accepted connection or a datagram with a freshly built Metadata record. The builders
 * parse the destination first, then fill in the type and the source and inbound addresses, and
 * then run the listener's additions, so an addition can override what was derived from the
 * connection. An address that can't be read leaves its fields as they were and is not reported to
 * the caller. preResolve stands apart from this path: it checks and rewrites listen addresses
 * before a socket is opened.
 */
#include "core/kernel/listener/inbound/addition.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"

namespace ostrel::listener::inbound {

namespace ip = boost::asio::ip;

namespace {

// Strips one level of wrapping only. The result refers into the argument, so the argument must
// outlive it.
const net::Addr& Unwrapped(const net::Addr& a) { return a.RawAddr().IsValid() ? a.RawAddr() : a; }

// Reads addr as the destination of an empty record would be read.
bool ReadIpPort(const net::Addr& addr, std::optional<constant::IPAddr>& ip, std::uint16_t& port) {
  if (!addr.IsValid()) return false;
  const net::Addr& a = Unwrapped(addr);
  // A socket's own address, every connection's case, read as the record reads it.
  if (a.IsIp() && a.Port() != 0) {
    ip = constant::Unmap(a.IpAddr());
    port = a.Port();
    return true;
  }
  // Host names and port 0 come this way. Parsing into a scratch record means a failure leaves both
  // outputs untouched.
  Metadata tmp;
  if (tmp.SetRemoteAddr(&a)) return false;
  ip = tmp.DstIP;
  port = tmp.DstPort;
  return true;
}

// Drops the root dots of a fully qualified name: "example.com." becomes "example.com", and a
// string of dots only becomes empty.
std::string TrimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

Addition WithInName(std::string name) {
  // The lambda copies the captured name on each call instead of moving it out, because the same
  // addition runs again for the next connection.
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](Metadata& m) { m.SpecialProxy = proxy; };
}
Addition WithDstAddr(net::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    if (!addr.IsValid()) return;
    // Starts from a copy of m, so fields set earlier survive and a failed SetRemoteAddr can't
    // leave m half changed.
    Metadata tmp = m;
    const net::Addr& a = Unwrapped(addr);
    if (!tmp.SetRemoteAddr(&a)) m = std::move(tmp);
  };
}

namespace {
// What WithSrcAddr and WithInAddr do, for the builders below that apply
// them at once: the address's IP and port into the given fields.
void SetAddr(Metadata& m, const net::Addr& addr, std::optional<constant::IPAddr> Metadata::*ipField,
             std::uint16_t Metadata::*portField) {
  std::optional<constant::IPAddr> ip;
  std::uint16_t port = 0;
  if (!ReadIpPort(addr, ip, port)) return;
  // Both fields are written together, even when ip is unset, so an old IP is never left paired
  // with a new port.
  m.*ipField = ip;
  m.*portField = port;
}
void SetSrcAddr(Metadata& m, const net::Addr& addr) { SetAddr(m, addr, &Metadata::SrcIP, &Metadata::SrcPort); }
void SetInAddr(Metadata& m, const net::Addr& addr) { SetAddr(m, addr, &Metadata::InIP, &Metadata::InPort); }
}  // namespace

Addition WithSrcAddr(net::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) { SetSrcAddr(m, addr); };
}
Addition WithInAddr(net::Addr addr) {
  return [addr = std::move(addr)](Metadata& m) { SetInAddr(m, addr); };
}
Addition Placeholder() {
  return [](Metadata&) {};
}

// Runs in list order, so the later of two additions to one field wins. Empty entries are skipped
// because calling an empty std::function throws.
void ApplyAdditions(Metadata& m, const Additions& additions) {
  for (const auto& a : additions)
    if (a) a(m);
}

void parseSocksAddr(transport::socks5::AddrView t, Metadata& m) {
  transport::socks5::AddrView a = transport::socks5::SplitAddr(t);
  if (a.empty()) return;
  // The port is the last two bytes, high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443. The
  // empty check above must come before this indexing.
  std::uint16_t port = static_cast<std::uint16_t>((a[a.size() - 2] << 8) | a[a.size() - 1]);
  switch (a[0]) {
    case transport::socks5::AtypIPv4: {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), a.data() + 1, 4);
      m.DstIP = ip::address(ip::address_v4(b));
      break;
    }
    case transport::socks5::AtypIPv6: {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), a.data() + 1, 16);
      // Goes through Unmap as the socket addresses in ReadIpPort do, so destination and source IPs
      // take the same form.
      m.DstIP = constant::Unmap(ip::address(ip::address_v6(b)));
      break;
    }
    case transport::socks5::AtypDomainName:
      // Byte 1 holds the name's length and the name starts at byte 2. Only Host is set here; DstIP
      // is not touched.
      m.Host = TrimDots(std::string(reinterpret_cast<const char*>(a.data() + 2), a[1]));
      break;
    default: return;
  }
  m.DstPort = port;
}

void parseHTTPAddr(std::string_view requestHost, Metadata& m) {
  std::string host(requestHost), port;
  if (auto [hp, err] = net::SplitHostPort(requestHost); !err) {
    host = std::move(hp.host);
    port = std::move(hp.port);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Reached when the host has no port to split off: "[::1]" loses its brackets here, gets port
    // 80 below and is joined again as "[::1]:80".
    host = host.substr(1, host.size() - 2);
  }
  host = TrimDots(std::move(host));
  if (port.empty()) port = "80";
  // A host with a colon is an IPv6 literal and needs its brackets back, or its last group would be
  // read as the port.
  std::string joined = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  (void)m.SetRemoteAddress(joined);  // an unreadable one leaves the address as it was
}

std::pair<net::ConnPtr, MetadataPtr> NewSocket(transport::socks5::AddrView target, net::ConnPtr conn, constant::Type source,
                                               const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = source;
  // The addresses are read before conn is moved into the result at the end.
  SetSrcAddr(*m, conn->RemoteAddr());
  SetInAddr(*m, conn->LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, MetadataPtr> NewSocket(transport::socks5::AddrView target, net::ConnPtr conn, constant::Type source,
                                               const Additions& additions, std::string user) {
  auto r = NewSocket(target, std::move(conn), source, additions);
  r.second->InUser = std::move(user);
  return r;
}

std::pair<net::ConnPtr, MetadataPtr> NewHTTP(transport::socks5::AddrView target, const net::Conn& srcConn, net::ConnPtr conn,
                                             const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  // Addresses come from srcConn, since conn is the stream that carries the request onwards and not
  // the client's own socket.
  m->RawSrcAddr = srcConn.RemoteAddr();
  m->RawDstAddr = srcConn.LocalAddr();
  SetSrcAddr(*m, srcConn.RemoteAddr());
  SetInAddr(*m, srcConn.LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, MetadataPtr> NewHTTPS(std::string_view requestHost, net::ConnPtr conn,
                                              const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseHTTPAddr(requestHost, *m);
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  SetSrcAddr(*m, conn->RemoteAddr());
  SetInAddr(*m, conn->LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, MetadataPtr> NewPacket(transport::socks5::AddrView target, constant::UDPPacketPtr packet,
                                                         constant::Type source, const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  parseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::UDP;
  m->Type = source;
  m->RawSrcAddr = packet->LocalAddr();
  // Needs the destination parsed above, and runs before the additions; without a UDP address
  // RawDstAddr keeps its default.
  if (auto u = m->UDPAddr()) m->RawDstAddr = *u;
  SetSrcAddr(*m, packet->LocalAddr());
  // Only packets that also implement UDPPacketInAddr know where they arrived; for others InIP and
  // InPort stay unset unless an addition sets them.
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) SetInAddr(*m, in->InAddr());
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

errors::Result<std::string> preResolve(std::string_view network, std::string_view address) {
  static constexpr std::string_view kNets[] = {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  bool known = false;
  for (auto n : kNets) known = known || n == network;
  // Other networks may use addresses that aren't host:port, so their text passes through
  // unchanged.
  if (!known) return {std::string(address), {}};
  auto [hp, splitErr] = net::SplitHostPort(address);
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  // Text that can't be split is also returned as it is, without an error, like ":7890" with its
  // empty host.
  if (splitErr || host.empty()) return {std::string(address), {}};
  if (host == "localhost") {
    bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return {(v6 ? "[::1]:" : "127.0.0.1:") + port, {}};
  }
  ip::address a;
  if (net::ParseIp(host, a)) return {std::string(address), {}};
  return {{}, Errorf("invalid network address: %s", address)};
}

}  // namespace ostrel::listener::inbound
