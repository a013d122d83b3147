/*
 * Connects the tunnel's hooks to the process-wide resolver. The lambdas and helpers query the
 * resolver each time a hook runs, while the timeout and the list of stop errors are taken once,
 * when the hooks are built.
 */
#include "core/kernel/tunnel/front.hpp"

#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::tunnel {

namespace {

HostSearch SearchKernelHosts(std::string_view host, bool wantAlias) {
  static const resolver::Hosts empty;
  // The loaded table stays in a local for the whole search. With no table installed the static
  // empty one is searched, which avoids a null dereference.
  auto hosts = resolver::KernelHosts.Load();
  auto [v, found] = (hosts ? *hosts : empty).Search(host, wantAlias);
  HostSearch s;
  s.Found = found;
  s.Value.IsDomain = v.IsDomain;
  s.Value.Domain = std::move(v.Domain);
  s.Value.IPs = std::move(v.IPs);
  return s;
}

Task<ResolveResult> ResolveConfigured(ContextPtr ctx, std::string host) {
  resolver::ResolveResult r = co_await resolver::ResolveIP(std::move(ctx), std::move(host));
  co_return ResolveResult{r.value(), r.err()};
}

}  // namespace

Hooks FrontHooks() {
  Hooks h;
  h.MappingEnabled = [] { return resolver::MappingEnabled(); };
  h.FindHostByIP = [](const IPAddr& ip) -> std::optional<std::string> {
    auto [host, ok] = resolver::FindHostByIP(ip);
    if (!ok) return std::nullopt;
    return host;
  };
  h.IsFakeIP = [](const IPAddr& ip) { return resolver::IsFakeIP(ip); };
  h.SearchHosts = SearchKernelHosts;
  h.ResolveIP = ResolveConfigured;
  h.DnsQueryTimeout = resolver::DnsQueryTimeout;
  // shouldStopRetry checks dial errors against these, wrapped ones included, and ends the retries
  // on a match.
  h.StopRetryErrors = {resolver::ErrNoIP(), resolver::ErrWrongIPVersion(), resolver::ErrIPv6Off(),
                       loopback::ErrRejectLoopback()};
  return h;
}

}  // namespace ostrel::tunnel
