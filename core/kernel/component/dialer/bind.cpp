// Interface binding, routing marks and address reuse. On this platform one
// socket option, SO_BINDTODEVICE, selects the outgoing interface for both
// address families.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/dialer/errno_error.hpp"
#include "core/kernel/component/iface/iface.hpp"

#ifndef TCP_FASTOPEN_CONNECT
// Lets the code build against headers that lack the option. Whether the running kernel accepts it
// is a separate question, answered by ProbeFastOpen.
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace ostrel::dialer {

atomic::TypedValue<InterfaceFinderPtr> GlobalInterfaceFinder;

namespace {

using detail::Errno;

IPAddr Unmap(const IPAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Learns support by setting the option on a throwaway socket that is never connected. Failing to
// create the socket counts as no support.
bool ProbeFastOpen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) == 0;
  ::close(fd);
  return ok;
}

Error BindToDevice(int fd, const std::string& name) {
  // The name is passed by length, without its terminating zero. An empty name would remove an
  // existing binding instead of setting one.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0)
    return Errno(errno);
  return {};
}

ControlFunc MarkControl(std::int32_t mark) {
  // The mark is captured by value because the hook runs later, once a socket exists.
  return [mark](const std::string&, const std::string&, int fd) -> Error {
    int v = mark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &v, sizeof v) != 0) return Errorf("set mark: %w", Errno(errno));
    return {};
  };
}

}  // namespace

bool TfoUnavailable() {
  // The probe runs once, on the first call, and its answer holds for the life of the process;
  // concurrent first callers wait for it.
  static const bool unavailable = !ProbeFastOpen();
  return unavailable;
}

ControlFunc bindControl(std::string ifaceName) {
  return [name = std::move(ifaceName)](const std::string& network, const std::string& address, int fd) -> Error {
    auto [hp, splitErr] = net::SplitHostPort(address);
    IPAddr ip;
    // A loopback or link-local address stays unbound; a wildcard local
    // address (a datagram socket about to listen) is bound like any other.
    if (!splitErr && net::ParseIp(hp.host, ip) && !ip.is_unspecified() && !iface::IsGlobalUnicast(ip)) return {};
    if (network == "tcp4" || network == "udp4" || network == "ip4") {
      if (Error e = BindToDevice(fd, name)) return Errorf("bind4: %w", e);
      return {};
    }
    if (network == "tcp6" || network == "udp6" || network == "ip6") {
      if (Error e = BindToDevice(fd, name)) return Errorf("bind6: %w", e);
      return {};
    }
    // A network name without a family suffix, such as "udp", leaves the socket unbound and still
    // reports success.
    return {};
  };
}

Error bindIfaceToDialer(const std::string& name, SystemDialer& d, const std::string&, const IPAddr&) {
  // The interface is resolved now, so a bad name fails at setup and leaves d untouched; the hook
  // keeps only the resolved name.
  auto [ifc, err] = iface::ResolveInterface(name);
  if (err) return err;
  d.Control = ChainControl(std::move(d.Control), bindControl(ifc->Name));
  return {};
}

errors::Result<std::string> bindIfaceToListenConfig(const std::string& name, ListenConfig& lc, const std::string&,
                                                      const std::string& address, const constant::AddrPort&) {
  auto [ifc, err] = iface::ResolveInterface(name);
  if (err) return {address, err};
  lc.Control = ChainControl(std::move(lc.Control), bindControl(ifc->Name));
  // The address goes back unchanged because the hook does the binding, unlike the fallback
  // variant, which rewrites the address.
  return {address, {}};
}

errors::Result<net::Addr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                                         const std::optional<IPAddr>& destination, std::uint16_t port) {
  auto [ifc, err] = iface::ResolveInterface(name);
  if (err) return {net::Addr(), err};
  std::optional<IPAddr> dest;
  if (destination) dest = Unmap(*destination);
  // A suffix in the network name decides the family; otherwise the destination does, and with no
  // destination the choice is IPv4.
  bool v6;
  if (network == "tcp4" || network == "udp4") v6 = false;
  else if (network == "tcp6" || network == "udp6") v6 = true;
  else v6 = dest && !dest->is_v4();
  auto [prefix, perr] = v6 ? ifc->PickIPv6Addr(dest) : ifc->PickIPv4Addr(dest);
  if (perr) return {net::Addr(), perr};
  if (network.rfind("tcp", 0) == 0) return {net::Addr::Tcp(prefix.Addr(), port), {}};
  if (network.rfind("udp", 0) == 0) return {net::Addr::Udp(prefix.Addr(), port), {}};
  // Reached by a network that is neither tcp nor udp, such as "ip4", even though an address was
  // picked.
  return {net::Addr(), iface::ErrAddrNotFound()};
}

Error fallbackBindIfaceToDialer(const std::string& name, SystemDialer& d, const std::string& network,
                                const IPAddr& destination) {
  if (!iface::IsGlobalUnicast(destination)) return {};
  // Only the port of an earlier local address survives; its IP is replaced by the interface's.
  // Port 0 leaves the choice to the system.
  std::uint16_t port = d.LocalAddr ? d.LocalAddr->port : 0;
  auto [local, err] = LookupLocalAddrFromIfaceName(name, network, destination, port);
  if (err) return err;
  d.LocalAddr = LocalAddress{local.IpAddr(), local.Port()};
  return {};
}

errors::Result<std::string> fallbackBindIfaceToListenConfig(const std::string& name, ListenConfig&,
                                                              const std::string& network, const std::string& address,
                                                              const constant::AddrPort&) {
  std::uint16_t port = 0;
  auto [hp, splitErr] = net::SplitHostPort(address);
  // An address that cannot be split, or a port that cannot be parsed, falls back to 0 rather than
  // failing.
  if (!splitErr && !net::ParsePort(hp.port, port)) port = 0;
  auto [local, err] = LookupLocalAddrFromIfaceName(name, network, std::nullopt, port);
  if (err) return {address, err};
  return {local.String(), {}};
}

ControlFunc ICMPControl(const IPAddr& destination) {
  return [destination](const std::string& network, const std::string& address, int fd) -> Error {
    // Settings are read each time the hook runs, so a changed interface or mark applies to the
    // next socket without rebuilding the hook.
    const constant::SettingsPtr settings = constant::CurrentSettings();
    std::string name = settings->Interface;
    if (name.empty()) {
      // The finder is asked only when no interface is configured. If it is absent or returns an
      // empty name, the socket is not bound but can still be marked.
      if (auto finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
    }
    if (!name.empty()) {
      auto [ifc, err] = iface::ResolveInterface(name);
      if (err) return err;
      if (Error e = bindControl(ifc->Name)(network, address, fd)) return e;
    }
    // Marking comes after binding, so a failed bind returns first and the mark is not attempted. A
    // mark of 0 means none is set.
    if (std::int32_t mark = settings->RoutingMark; mark != 0) return MarkControl(mark)(network, address, fd);
    return {};
  };
}

void bindMarkToDialer(std::int32_t mark, SystemDialer& d) {
  d.Control = ChainControl(std::move(d.Control), MarkControl(mark));
}

void bindMarkToListenConfig(std::int32_t mark, ListenConfig& lc) {
  lc.Control = ChainControl(std::move(lc.Control), MarkControl(mark));
}

void addrReuseToListenConfig(ListenConfig& lc) {
  // Reuse options matter to a later bind, so they are installed as a hook on the config, chained
  // with whatever Control it already held.
  lc.Control = ChainControl(std::move(lc.Control),
                            [](const std::string&, const std::string&, int fd) { return sockopt::ReuseControl(fd); });
}

}  // namespace ostrel::dialer
