// Dialers that go through an outbound instead of the network: through a
// given outbound, through the outbound of a name in the tunnel's proxy
// table, with a backoff after repeated failures, or behind the
// socket-address dialer interface of the protocol libraries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/slowdown/slowdown.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::proxydialer {

// A tunnel that also offers its current proxy table, looked up by name.
class Tunnel : public constant::Tunnel {
 public:
  // The proxy of that name in the table in force, or null.
  virtual constant::ProxyPtr LookupProxy(const std::string& name) const = 0;
};

// The connection statistics sit above this layer: the tunnel installs how a
// statistic dial registers what it opened, as a connection of its own whose
// traffic stays out of the global totals. Without hooks nothing is tracked.
struct StatisticHooks {
  std::function<constant::ConnPtr(constant::ConnPtr, constant::MetadataPtr)> stream;
  std::function<constant::PacketConnPtr(constant::PacketConnPtr, constant::MetadataPtr)> packet;
};
void SetStatisticHooks(StatisticHooks hooks);
// conn registered through the installed hook, or conn itself without one.
constant::ConnPtr TrackStream(constant::ConnPtr conn, constant::MetadataPtr metadata);
constant::PacketConnPtr TrackPacket(constant::PacketConnPtr conn, constant::MetadataPtr metadata);

// Dials through one outbound. With statistic, what it opens is registered
// with the statistics manager.
class ProxyDialerImpl final : public constant::Dialer {
 public:
  ProxyDialerImpl(constant::ProxyAdapterPtr proxy, bool statistic) : proxy_(std::move(proxy)), statistic_(statistic) {}
  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rAddrPort) override;

 private:
  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

// Looks the name up in the tunnel's proxy table at every dial.
class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(std::string proxyName, constant::TunnelPtr tunnel)
      : proxyName_(std::move(proxyName)), tunnel_(std::move(tunnel)) {}
  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rAddrPort) override;

 private:
  std::string proxyName_;
  constant::TunnelPtr tunnel_;
};

class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr dialer, slowdown::SlowDownPtr slowdown)
      : Dialer_(std::move(dialer)), Slowdown(std::move(slowdown)) {}
  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rAddrPort) override;

  constant::DialerPtr Dialer_;
  slowdown::SlowDownPtr Slowdown;
};

// The socket-address dialer of the protocol libraries: a destination is an
// IP address or a domain name with a port.
class SingDialer {
 public:
  virtual ~SingDialer() = default;
  virtual Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, net::Addr destination) = 0;
  virtual Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, net::Addr destination) = 0;
};
using SingDialerPtr = std::shared_ptr<SingDialer>;

class SingDialerImpl final : public SingDialer {
 public:
  explicit SingDialerImpl(constant::DialerPtr dialer) : cDialer(std::move(dialer)) {}
  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, net::Addr destination) override;
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, net::Addr destination) override;

  constant::DialerPtr cDialer;
};

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);
constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel);
SingDialerPtr NewSingDialer(constant::DialerPtr dialer);

}  // namespace ostrel::proxydialer
