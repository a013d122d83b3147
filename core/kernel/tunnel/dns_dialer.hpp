// The dialer of the upstream DNS clients: the tunnel's outbound choice and
// dial without its gate. A server is reached directly, bound to a network
// interface, through a named outbound or group, or through whatever the
// rules choose ("RULES").
#pragma once

#include <memory>
#include <string>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::tunnel {

class Tunnel;

class DNSDialer {
 public:
  // t: the routing engine to consult; null means the process-wide one, looked
  // up at every dial.
  DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
            std::shared_ptr<Tunnel> t = nullptr);

  // A stream-style connection; a network without "tcp" in it is UDP (the
  // connection then carries datagrams to the address).
  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, std::string address);
  // A packet connection meant for address; always UDP.
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address);

  const std::string& ProxyName() const { return proxyName_; }

 private:
  std::shared_ptr<Tunnel> tunnel() const;

  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
  std::shared_ptr<Tunnel> tunnel_;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                          std::shared_ptr<Tunnel> t = nullptr);

}  // namespace ostrel::tunnel
