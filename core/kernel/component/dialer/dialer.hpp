// The socket dialer: the kernel's one road to the network for outgoing
// traffic. DialContext resolves the host through the resolver front, picks a
// strategy over the addresses (a dual-stack race, all at once, or one after
// another) and dials each chosen address with the per-address settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/dialer/system_dialer.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::dialer {

using constant::ListenPacketResult;

// The option record of one dial, built from scratch for each call.
struct Options {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  std::int32_t routingMark = 0;
  int network = 0;  // 0 both, 4 IPv4 only, 6 IPv6 only
  int prefer = 0;   // 0 none, 4 IPv4, 6 IPv6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;  // none: ProxyHostResolver
  NetDialerPtr netDialer;          // none: a fresh system dialer
  // The settings snapshot the whole dial reads; applyOptions takes the one
  // in force when no option gave one.
  constant::SettingsPtr settings;
};

// Edits one field of the record; a list applies in order, later ones win.
using Option = std::function<void(Options&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool flag);
Option WithAddrReuse(bool flag);
Option WithRoutingMark(std::int32_t mark);
Option WithResolver(resolver::ResolverPtr r);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool flag);
Option WithMPTCP(bool flag);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(Options o);
Option WithOptions(std::vector<Option> options);
Options applyOptions(const std::vector<Option>& options);

const Error& ErrNoIPAddress();          // "no ip address"
const Error& ErrInvalidNetworkStack();  // "invalided network stack"

// network: "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"; address host:port.
// The connection is bound to the calling coroutine's executor.
Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address,
                             std::vector<Option> options = {});
// The same with the record the options would make (without settings, the
// snapshot in force): for a caller that knows its fields, no list to run.
Task<DialResult> DialWithOption(ContextPtr ctx, std::string network, std::string address, Options opt);
// An unconnected datagram socket on address ("" or ":0" for any); rAddrPort
// is the destination it is meant for, used only for interface binding.
Task<ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                      constant::AddrPort rAddrPort, std::vector<Option> options = {});

// The socket dialer as the kernel's Dialer; copied by value, never changed.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(Options opt) : Opt(std::move(opt)) {}
  Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                        constant::AddrPort rAddrPort) override;
  Options Opt;
};
Dialer NewDialer(std::vector<Option> options = {});

// --- per-socket settings -------------------------------------------------

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface to leave through towards ip; empty when it has none.
  virtual std::string FindInterfaceName(const IPAddr& ip) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// The default outbound interface and routing mark are the snapshot's
// Interface and RoutingMark; the finder picks an interface when none is set.
extern atomic::TypedValue<InterfaceFinderPtr> GlobalInterfaceFinder;

// Fast Open is never used when the system lacks it.
bool TfoUnavailable();

// Binding by socket option: the socket leaves through the interface
// (SO_BINDTODEVICE). Nothing is done for a destination that is not global
// unicast.
Error bindIfaceToDialer(const std::string& name, SystemDialer& d, const std::string& network, const IPAddr& destination);
errors::Result<std::string> bindIfaceToListenConfig(const std::string& name, ListenConfig& lc,
                                                      const std::string& network, const std::string& address,
                                                      const constant::AddrPort& rAddrPort);
// Binding by local address: the socket takes the interface's own address.
Error fallbackBindIfaceToDialer(const std::string& name, SystemDialer& d, const std::string& network,
                                const IPAddr& destination);
errors::Result<std::string> fallbackBindIfaceToListenConfig(const std::string& name, ListenConfig& lc,
                                                              const std::string& network, const std::string& address,
                                                              const constant::AddrPort& rAddrPort);
// The interface's address for network and destination with port, as a TCP
// or UDP address.
errors::Result<net::Addr> LookupLocalAddrFromIfaceName(const std::string& name, const std::string& network,
                                                         const std::optional<IPAddr>& destination, std::uint16_t port);
// The socket control of the ICMP sockets that forward echo requests.
ControlFunc ICMPControl(const IPAddr& destination);
// The control that puts the interface binding on one socket.
ControlFunc bindControl(std::string ifaceName);

// Routing marks (SO_MARK); a refused mark fails the socket.
void bindMarkToDialer(std::int32_t mark, SystemDialer& d);
void bindMarkToListenConfig(std::int32_t mark, ListenConfig& lc);

// Address reuse on the packet socket of a listen configuration.
void addrReuseToListenConfig(ListenConfig& lc);

}  // namespace ostrel::dialer
