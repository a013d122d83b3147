// What the core host calls to give a parsed DNS section effect: the
// resolvers, the enhancer, the handler chain and the DNS server.
#pragma once

#include <memory>

#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/config/services.hpp"
#include "core/kernel/dns/resolver/resolver.hpp"
#include "core/kernel/dns/server/enhancer.hpp"
#include "core/kernel/dns/server/server.hpp"
#include "core/kernel/dns/server/service.hpp"

namespace ostrel::dns {

// The resolver configuration of a parsed DNS section.
Config ResolverConfig(const config::DNS& dns);
// NewResolver over ResolverConfig(dns).
ResolversPtr NewResolvers(const config::DNS& dns);
// The resolver of an outbound's own `dns` servers: their queries go through
// `via`. Installed as the own-resolver builder of the resolver front.
errors::Result<resolver::ResolverPtr> NewOwnResolver(const std::vector<std::string>& servers,
                                                     const constant::ProxyAdapterPtr& via);
// The enhancer of a parsed DNS section; generalIPv6 is the top-level `ipv6`.
ResolverEnhancerPtr NewEnhancerFrom(const config::DNS& dns, bool generalIPv6);

// The fake-IP pool constructor for the configuration's Services record
// (the NewFakeIPPool slot).
errors::Result<config::FakeIPPoolPtr> NewFakeIPPool(const constant::Prefix& prefix, int size, bool persist);
// The pool behind a configuration's pool; null for none.
fakeip::PoolPtr PoolOf(const config::FakeIPPoolPtr& p);

// The whole DNS apply of one configuration: builds the resolvers and the
// enhancer (taking over the installed enhancer's mappings and pools), wraps
// the chain in a service, installs them in the resolver front and
// (re)creates the DNS server on dns.Listen. A null or disabled section
// empties the slots and stops the server.
void ApplyDNS(const config::DNS* dns, bool generalIPv6, bool allowLan);

}  // namespace ostrel::dns
