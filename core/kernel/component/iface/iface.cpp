/*
 * Answers which network interface has a given name, owns an address or covers it with a prefix.
 * ReadSystemInterfaces collects the raw list, IfaceCache::Build turns it into a read-only
 * snapshot, and the free lookup functions query the snapshot that Current hands out. They share
 * one process-wide Single, constructed with 20 seconds, which FlushCache resets. Lookups by
 * address fold IPv4-mapped IPv6 into IPv4 and ignore the scope id.
 */
#include "core/kernel/component/iface/iface.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/singledo/singledo.hpp"

namespace ostrel::iface {

namespace {

IPAddr Unmap(const IPAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Address equality in asio includes the scope id, so fe80::1%2 and fe80::1 would differ; ToPrefix
// drops it first.
IPAddr NoZone(const IPAddr& a) {
  if (!a.is_v6()) return a;
  auto v6 = a.to_v6();
  v6.scope_id(0);
  return v6;
}

std::vector<std::uint8_t> Bytes(const IPAddr& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

std::string Key(const IPAddr& a) {
  auto b = Bytes(Unmap(a));
  return {b.begin(), b.end()};
}

// The prefix length of a contiguous mask; -1 when it has holes.
int MaskBits(const std::vector<std::uint8_t>& mask) {
  int bits = 0;
  bool ended = false;
  for (std::uint8_t m : mask) {
    if (ended) {
      if (m != 0) return -1;
      continue;
    }
    if (m == 0xff) {
      bits += 8;
      continue;
    }
    int ones = std::countl_one(m);
    // The shift is done in int, so the cast is what discards the leading ones: 0xf0 << 4 leaves 0,
    // but 0xf5 << 4 leaves 0x50, a hole.
    if (static_cast<std::uint8_t>(m << ones) != 0) return -1;
    bits += ones;
    ended = true;
  }
  return bits;
}

// Without a mask the address becomes a host prefix (/32 or /128). A mask with holes, or with more
// bits than the family has, yields nullopt and Build leaves the address out.
std::optional<constant::Prefix> ToPrefix(const SystemAddr& sa) {
  IPAddr a = NoZone(sa.addr);
  if (sa.mask.empty()) return constant::Prefix(Unmap(a), Unmap(a).is_v4() ? 32 : 128);
  // An IPv4 address in IPv6 form with a 4-byte mask is plain IPv4.
  if (sa.mask.size() == 4 && a.is_v6() && a.to_v6().is_v4_mapped()) a = Unmap(a);
  int bits = MaskBits(sa.mask);
  int max = a.is_v4() ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  return constant::Prefix(a, bits);
}

struct Pick {
  bool v4;
  errors::Result<constant::Prefix> operator()(const std::vector<constant::Prefix>& addrs,
                                                const std::optional<IPAddr>& destination) const {
    std::optional<constant::Prefix> candidate;
    for (const auto& p : addrs) {
      if (!p.IsValid() || p.Addr().is_v4() != v4) continue;
      if (!candidate && !IsLinkLocalUnicast(p.Addr())) {
        candidate = p;
        if (!destination) return {p, {}};
      }
      // The only way a link-local address is returned: the destination must lie inside its prefix.
      if (destination && PrefixContains(p, *destination)) return {p, {}};
    }
    if (candidate) return {*candidate, {}};
    return {constant::Prefix(), ErrAddrNotFound()};
  }
};

using Snapshot = std::shared_ptr<const IfaceCache>;

singledo::Single<Snapshot>& Cache() {
  static singledo::Single<Snapshot> s(std::chrono::seconds(20));
  return s;
}

// Callers hold the snapshot by shared pointer, so it stays valid for them after a refresh or a
// flush.
errors::Result<Snapshot> Current() {
  auto [snap, err, shared] = Cache().Do([]() -> errors::Result<Snapshot> {
    auto [system, e] = ReadSystemInterfaces();
    if (e) return {nullptr, e};
    return {IfaceCache::Build(system), {}};
  });
  (void)shared;
  return {snap, err};
}

unsigned MapFlags(unsigned f) {
  unsigned out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

// For a null pointer or another address family, returns false and leaves out and raw untouched.
bool SockaddrIp(const sockaddr* sa, IPAddr& out, std::vector<std::uint8_t>* raw = nullptr) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    out = boost::asio::ip::address_v4(b);
    if (raw) raw->assign(b.begin(), b.end());
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    out = boost::asio::ip::address_v6(b, s6->sin6_scope_id);
    if (raw) raw->assign(b.begin(), b.end());
    return true;
  }
  return false;
}

}  // namespace

const Error& ErrInterfaceNotFound() {
  static const Error e = Error::New("interface not found");
  return e;
}
const Error& ErrAddrNotFound() {
  static const Error e = Error::New("addr not found");
  return e;
}

bool IsLinkLocalUnicast(const IPAddr& ip) {
  IPAddr a = Unmap(ip);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return a.to_v6().is_link_local();
}

bool IsGlobalUnicast(const IPAddr& ip) {
  IPAddr a = Unmap(ip);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast() || IsLinkLocalUnicast(a)) return false;
  if (a.is_v4() && a.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
  return true;
}

bool PrefixContains(const constant::Prefix& prefix, const IPAddr& ip) {
  if (!prefix.IsValid()) return false;
  IPAddr a = Unmap(ip);
  if (a.is_v4() != prefix.Addr().is_v4()) return false;
  auto x = Bytes(a), y = Bytes(prefix.Addr());
  int bits = prefix.Bits();
  // A /0 prefix skips the loop and so contains every address of its family. For /20 the masks are
  // 0xff, 0xff and 0xf0, then bits drops to -4 and ends it.
  for (std::size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

errors::Result<constant::Prefix> Interface::PickIPv4Addr(const std::optional<IPAddr>& destination) const {
  return Pick{true}(Addresses, destination);
}

errors::Result<constant::Prefix> Interface::PickIPv6Addr(const std::optional<IPAddr>& destination) const {
  return Pick{false}(Addresses, destination);
}

std::shared_ptr<const IfaceCache> IfaceCache::Build(const std::vector<SystemInterface>& system) {
  auto c = std::make_shared<IfaceCache>();
  for (const auto& si : system) {
    if (!si.addrsReadable) continue;
    auto rec = std::make_shared<Interface>();
    rec->Index = si.index;
    rec->MTU = si.mtu;
    rec->Name = si.name;
    rec->HardwareAddr = si.hardwareAddr;
    rec->Flags = si.flags;
    for (const auto& sa : si.addrs)
      if (auto p = ToPrefix(sa)) rec->Addresses.push_back(*p);
    InterfacePtr ptr = rec;
    c->ifMapByName_[rec->Name] = ptr;
    // An interface that is down can be found by name, but never by address or prefix.
    if (!(rec->Flags & FlagUp)) continue;
    for (const auto& p : rec->Addresses) {
      // If two interfaces carry the same address or the same masked prefix, the later one in the
      // input replaces the earlier.
      c->ifMapByAddr_[Key(p.Addr())] = ptr;
      constant::Prefix masked = p.Masked();
      auto same = std::find_if(c->ifTable_.begin(), c->ifTable_.end(),
                               [&](const auto& e) { return e.first == masked; });
      if (same != c->ifTable_.end()) same->second = ptr;
      else c->ifTable_.emplace_back(masked, ptr);
    }
  }
  std::stable_sort(c->ifTable_.begin(), c->ifTable_.end(),
                   [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
  return c;
}

errors::Result<InterfacePtr> IfaceCache::ResolveInterface(std::string_view name) const {
  auto it = ifMapByName_.find(name);
  if (it == ifMapByName_.end()) return {nullptr, ErrInterfaceNotFound()};
  return {it->second, {}};
}

errors::Result<InterfacePtr> IfaceCache::ResolveInterfaceByAddr(const IPAddr& ip) const {
  // The exact owner goes first, because ifTable_ keeps just one interface for a prefix that
  // several share.
  if (auto it = ifMapByAddr_.find(Key(ip)); it != ifMapByAddr_.end()) return {it->second, {}};
  for (const auto& [prefix, ptr] : ifTable_)
    if (PrefixContains(prefix, ip)) return {ptr, {}};
  return {nullptr, ErrInterfaceNotFound()};
}

// Being inside a local subnet is not enough; the address itself must belong to an interface that
// is up.
bool IfaceCache::IsLocalIp(const IPAddr& ip) const { return ifMapByAddr_.count(Key(ip)) != 0; }

errors::Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto [c, err] = Current();
  if (err) return {nullptr, err};
  return c->ResolveInterface(name);
}

errors::Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& ip) {
  auto [c, err] = Current();
  if (err) return {nullptr, err};
  return c->ResolveInterfaceByAddr(ip);
}

errors::Result<bool> IsLocalIp(const IPAddr& ip) {
  auto [c, err] = Current();
  if (err) return {false, err};
  return {c->IsLocalIp(ip), {}};
}

errors::Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
  auto [c, err] = Current();
  if (err) return {nullptr, err};
  // The aliasing pointer refers to the map inside the snapshot and keeps the whole snapshot alive.
  return {std::shared_ptr<const InterfaceMap>(c, &c->Interfaces()), {}};
}

void FlushCache() { Cache().Reset(); }

errors::Result<std::vector<SystemInterface>> ReadSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, Errorf("route ip+net: %s", std::strerror(errno))};
  std::vector<SystemInterface> out;
  // getifaddrs repeats a name for each address, so entries are merged by name. The returned
  // reference holds only until the next push_back, hence a new lookup per entry.
  auto find = [&](const char* name) -> SystemInterface& {
    for (auto& si : out)
      if (si.name == name) return si;
    SystemInterface si;
    si.name = name;
    si.index = static_cast<int>(::if_nametoindex(name));
    out.push_back(std::move(si));
    return out.back();
  };
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    SystemInterface& si = find(p->ifa_name);
    si.flags = MapFlags(p->ifa_flags);
    // An entry without an address still registers the interface and its flags.
    if (!p->ifa_addr) continue;
    if (p->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      if (ll->sll_halen > 0) si.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    SystemAddr sa;
    if (!SockaddrIp(p->ifa_addr, sa.addr)) continue;
    IPAddr maskIp;
    // A missing netmask leaves sa.mask empty, which ToPrefix reads as a host prefix.
    SockaddrIp(p->ifa_netmask, maskIp, &sa.mask);
    si.addrs.push_back(std::move(sa));
  }
  ::freeifaddrs(list);
  // The socket serves only as a handle for the MTU ioctl; if it or the ioctl fails, mtu keeps its
  // initial value and the list is still returned.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& si : out) {
    if (fd < 0) break;
    ifreq req{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps the name terminated.
    std::strncpy(req.ifr_name, si.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFMTU, &req) == 0) si.mtu = req.ifr_mtu;
  }
  if (fd >= 0) ::close(fd);
  // Index order makes the result independent of the order getifaddrs reports, and so decides which
  // duplicate wins in Build: the highest index.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return {std::move(out), {}};
}

}  // namespace ostrel::iface
