/*
 * Turns the host name of a dial or a UDP flow into an address through Resolver(), handing failures
 * back to the caller.
 */
#include "core/kernel/adapter/outbound/tunnel_dns.hpp"

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::outbound {

Task<resolver::ResolveResult> TunnelDns::DialAddress(ContextPtr ctx, const constant::Metadata& m,
                                                     constant::DNSPrefer prefer) const {
  if (!Resolves(m)) co_return resolver::ResolveResult{constant::Unmap(*m.DstIP), {}};
  resolver::ResolveResult r = co_await resolveIPWithResolver(ctx, m.Host, prefer, Resolver());
  if (r.err()) co_return r.err();
  co_return resolver::ResolveResult{constant::Unmap(r.value()), {}};
}

Task<Error> TunnelDns::ResolveUDP(ContextPtr ctx, MetadataPtr m, constant::DNSPrefer prefer) const {
  // An address already in DstIP stands unless own_ is set. Without a Host there is nothing to look
  // up, so success does not prove that DstIP is filled.
  if ((m->DstIP && !own_) || m->Host.empty()) co_return Error{};
  resolver::ResolveResult r = co_await resolveIPWithResolver(ctx, m->Host, prefer, Resolver());
  if (r.err()) co_return Errorf("can't resolve ip: %w", r.err());
  m->DstIP = r.value();
  co_return Error{};
}

}  // namespace ostrel::outbound
