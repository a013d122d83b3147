// The name resolution of an IP-tunnel outbound: with `remote-dns-resolve`
// and `dns` a resolver of its own whose queries travel through the tunnel
// (built once, for the outbound's life), else the kernel's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/weak_self.hpp"
#include "core/kernel/component/resolver/own_dns.hpp"

namespace ostrel::outbound {

class TunnelDns {
 public:
  // The outbound's own resolver when the options ask for one; its servers
  // reach the outbound through a weak reference.
  template <class T>
  static errors::Result<TunnelDns> For(bool remoteResolve, const std::vector<std::string>& dns,
                                       const std::shared_ptr<T>& outbound, AdapterType type) {
    TunnelDns d;
    if (!remoteResolve || dns.empty()) return {std::move(d), {}};
    auto r = resolver::BuildOwnResolver(dns, std::make_shared<WeakSelf<T>>(outbound, type));
    if (r.err()) return r.err();
    d.own_ = r.value();
    return {std::move(d), {}};
  }

  // Whether a dial of m resolves its name: when it has no address yet, or
  // the tunnel resolves names itself.
  bool Resolves(const constant::Metadata& m) const { return !m.DstIP || (own_ && !m.Host.empty()); }
  // The resolver that does it: the outbound's own, else the kernel's.
  resolver::ResolverPtr Resolver() const { return own_ ? own_ : resolver::ConfiguredResolver.Load(); }

  // The destination address of a dial: the metadata's own, unless Resolves.
  Task<resolver::ResolveResult> DialAddress(ContextPtr ctx, const constant::Metadata& m,
                                            constant::DNSPrefer prefer) const;
  // A UDP flow's destination, resolved by the same rule into m's DstIP;
  // "can't resolve ip: %w" on failure.
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m, constant::DNSPrefer prefer) const;

 private:
  resolver::ResolverPtr own_;
};

}  // namespace ostrel::outbound
