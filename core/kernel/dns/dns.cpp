/*
 * Turns a parsed DNS section into live objects. ApplyDNS builds the resolver set, the enhancer and
 * the service over both, then publishes them in the resolver front's global slots and recreates
 * the server last. Fake-IP pools pass through the configuration wrapped in ConfigPool, and PoolOf
 * unwraps them when the enhancer is built. NewOwnResolver stands apart from that path: a static
 * initializer registers it as a builder for other code to call.
 */
#include "core/kernel/dns/dns.hpp"

#include "core/kernel/component/resolver/own_dns.hpp"

namespace ostrel::dns {

namespace {

// Lets the configuration hold a pool through its own interface. The pool member is public so that
// PoolOf can take it back out.
class ConfigPool final : public config::FakeIPPool {
 public:
  explicit ConfigPool(fakeip::PoolPtr p) : pool(std::move(p)) {}
  constant::Prefix IPNet() const override { return pool->IPNet(); }
  fakeip::PoolPtr pool;
};

std::vector<Policy> Policies(const std::vector<config::Policy>& in) {
  std::vector<Policy> out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(Policy{p.Domain, p.Matcher, p.NameServers});
  return out;
}

}  // namespace

Config ResolverConfig(const config::DNS& d) {
  Config c;
  c.Main = d.NameServer;
  c.Fallback = d.Fallback;
  c.Default = d.DefaultNameserver;
  c.ProxyServer = d.ProxyServerNameserver;
  c.DirectServer = d.DirectNameServer;
  c.DirectFollowPolicy = d.DirectFollowPolicy;
  c.IPv6Timeout = d.IPv6Timeout;
  c.FallbackIPFilter = d.FallbackIPFilter;
  c.FallbackDomainFilter = d.FallbackDomainFilter;
  c.NameServerPolicy = Policies(d.NameServerPolicy);
  c.ProxyServerPolicy = Policies(d.ProxyServerPolicy);
  c.CacheAlgorithm = d.CacheAlgorithm;
  c.CacheSize = d.CacheMaxSize;
  return c;
}

ResolversPtr NewResolvers(const config::DNS& d) { return NewResolver(ResolverConfig(d)); }

errors::Result<resolver::ResolverPtr> NewOwnResolver(const std::vector<std::string>& servers,
                                                     const constant::ProxyAdapterPtr& via) {
  auto [list, err] = config::ParseNameServerList(servers);
  if (err) return {nullptr, err};
  // Each parsed server gets via as its adapter, replacing whatever the parser may have set there.
  for (auto& s : list) s.ProxyAdapter = via;
  Config c;
  c.Main = std::move(list);
  return {NewResolver(c), {}};
}

namespace {
// Outbounds with their own `dns` servers build their resolver with this.
[[maybe_unused]] const bool ownResolverInstalled = [] {
  // Runs as a side effect of initializing the constant, so the builder is registered without a
  // call to ApplyDNS.
  resolver::SetOwnResolverBuilder(NewOwnResolver);
  return true;
}();
}  // namespace

fakeip::PoolPtr PoolOf(const config::FakeIPPoolPtr& p) {
  // The cast gives null both for a null pointer and for a pool of another class, so either yields
  // no pool.
  if (auto* cp = dynamic_cast<ConfigPool*>(p.get())) return cp->pool;
  return nullptr;
}

ResolverEnhancerPtr NewEnhancerFrom(const config::DNS& d, bool generalIPv6) {
  fakeip::SkipperPtr skipper;
  // Without a configured skipper the pointer stays null and is passed on as such.
  if (d.FakeIPSkipper) {
    auto s = std::make_shared<fakeip::Skipper>();
    s->Rules = d.FakeIPSkipper->Rules;
    s->Host = d.FakeIPSkipper->Host;
    s->Mode = d.FakeIPSkipper->Mode;
    skipper = std::move(s);
  }
  // IPv6 is on only when the DNS section and the top-level setting both allow it.
  return NewEnhancer(d.IPv6 && generalIPv6, d.EnhancedMode, PoolOf(d.FakeIPPool), PoolOf(d.FakeIPPool6),
                     std::move(skipper), static_cast<int>(d.FakeIPTTL), d.UseHosts);
}

errors::Result<config::FakeIPPoolPtr> NewFakeIPPool(const constant::Prefix& prefix, int size, bool persist) {
  auto [pool, err] = fakeip::Pool::New(prefix, size, persist);
  if (err) return err;
  return {std::make_shared<ConfigPool>(std::move(pool)), {}};
}

void ApplyDNS(const config::DNS* d, bool generalIPv6, bool allowLan) {
  if (!d || !d->Enable) {
    resolver::ConfiguredResolver.Store(nullptr);
    resolver::ProxyHostResolver.Store(nullptr);
    resolver::DirectTargetResolver.Store(nullptr);
    resolver::ActiveEnhancer.Store(nullptr);
    resolver::ActiveDnsService.Store(nullptr);
    ReCreateServer("", nullptr, allowLan);
    return;
  }
  ResolversPtr set = NewResolvers(*d);
  ResolverEnhancerPtr enhancer = NewEnhancerFrom(*d, generalIPv6);
  // Must run before the new enhancer is stored below, while the slot still holds the old one. With
  // nothing installed the cast gives null and the enhancer starts fresh.
  if (auto old = std::dynamic_pointer_cast<ResolverEnhancer>(resolver::ActiveEnhancer.Load()))
    enhancer->PatchFrom(*old);
  ServicePtr service = NewService(set, enhancer);

  resolver::ResolverPtr proxy = set->ProxyResolver && set->ProxyResolver->Invalid() ? set->ProxyResolver : set->Main;
  resolver::ResolverPtr direct =
      set->DirectResolver && set->DirectResolver->Invalid() ? set->DirectResolver : set->Main;
  resolver::ConfiguredResolver.Store(set);
  resolver::ProxyHostResolver.Store(proxy);
  resolver::DirectTargetResolver.Store(direct);
  resolver::ActiveEnhancer.Store(enhancer);
  resolver::ActiveDnsService.Store(service);
  // Comes after the stores, so the slots already hold the new objects when the server is
  // recreated.
  ReCreateServer(d->Listen, service, allowLan);
}

}  // namespace ostrel::dns
