/*
 * Dials upstream DNS servers through a fixed adapter, a named outbound, the rules' choice or the
 * plain dialer. Both entry points build fresh metadata for the target, and the later steps fill it
 * in: resolution sets the address, and picking a named outbound records its name. A choice with
 * neither proxy nor error means a direct dial with the collected options. Connections opened
 * through a proxy are logged here and returned inside a tracker that reports to the tunnel's
 * statistics; direct ones come back as the dialer made them.
 */
#include "core/kernel/tunnel/dns_dialer.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/bind.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/tunnel/statistic/tracker.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel {

using constant::Metadata;
using constant::MetadataPtr;

namespace {

constant::Chain ChainOf(net::NetObject* conn) {
  if (auto* c = net::FindCapability<constant::Connection>(conn)) return c->Chains();
  return {};
}

// The resolution step: the server's name becomes an address with the
// client's own resolver.
Task<Error> ResolveDst(ContextPtr ctx, MetadataPtr m, resolver::ResolverPtr r) {
  // An address already present is kept, so the second call on the UDP path through RULES costs no
  // further lookup. A failed lookup leaves DstIP unset.
  if (m->DstIP) co_return Error();
  resolver::ResolveResult res = co_await resolver::ResolveIPWithResolver(ctx, m->Host, r);
  if (res.err()) co_return res.err();
  m->DstIP = constant::Unmap(res.value());
  co_return Error();
}

// rule is set only when the rules made the choice; for a fixed or named proxy the log and the
// tracker get a null rule.
struct Choice {
  constant::ProxyAdapterPtr proxy;
  constant::RulePtr rule;
  std::vector<dialer::Option> options;
  Error err;
};

// Tries proxyName as RULES, then as an entry of the proxy table, and last as a network interface.
// The order decides clashes: an outbound itself called RULES is not reachable by name, and a name
// the table lacks is bound as an interface, not refused.
Task<Choice> ChooseOutbound(std::shared_ptr<Tunnel> t, ContextPtr ctx, MetadataPtr m, resolver::ResolverPtr r,
                            std::string proxyName) {
  Choice c;
  if (proxyName == "RULES") {
    // Resolved before matching, so that rules looking at the address have one.
    if (Error e = co_await ResolveDst(ctx, m, r)) {
      c.err = e;
      co_return c;
    }
    Route route = co_await t->resolveMetadata(m);
    if (route.Err) {
      c.err = route.Err;
      co_return c;
    }
    c.proxy = route.Proxy;
    c.rule = route.Rule;
    co_return c;
  }
  auto tables = t->Proxies();
  if (tables) {
    if (auto it = tables->Proxies.find(proxyName); it != tables->Proxies.end() && it->second) {
      c.proxy = it->second;
      m->SpecialProxy = proxyName;
      co_return c;
    }
  }
  c.options.push_back(dialer::WithInterface(proxyName));
  co_return c;
}

// IPv6 needs the brackets to keep the port apart: ::1 with port 53 gives [::1]:53. Unmapping comes
// first, so an IPv4 address in its IPv6-mapped form is written as plain IPv4.
std::string AddrText(const IPAddr& ip, std::uint16_t port) {
  IPAddr a = constant::Unmap(ip);
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// Needs a non-null c.proxy. c is borrowed across the suspensions, so the caller must keep it alive
// until the task ends; both callers hold it in their own frame and await at once.
Task<constant::ListenPacketResult> ListenThrough(std::shared_ptr<Tunnel> t, ContextPtr ctx, MetadataPtr m,
                                                 const Choice& c) {
  if (!c.proxy->SupportUDP())
    co_return constant::ListenPacketResult{nullptr,
                                           Errorf("proxy adapter [%s] UDP is not supported", c.proxy->Name())};
  constant::ListenPacketResult res = co_await c.proxy->ListenPacketContext(ctx, m);
  if (res.err()) {
    t->logMetadataErr(*m, c.rule.get(), *c.proxy, res.err());
    co_return res;
  }
  t->logMetadata(*m, c.rule.get(), ChainOf(res.value().get()));
  auto tracker = statistic::NewUDPTracker(res.value(), &t->StatisticManager(), m, c.rule.get(), 0, 0, false);
  co_return constant::ListenPacketResult{tracker, {}};
}

}  // namespace

DNSDialer::DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                     std::shared_ptr<Tunnel> t)
    : r_(std::move(r)), proxyAdapter_(std::move(proxyAdapter)), proxyName_(std::move(proxyName)), tunnel_(std::move(t)) {}

// Asked at each dial and not stored, so a dialer built without a tunnel follows the current
// default.
std::shared_ptr<Tunnel> DNSDialer::tunnel() const { return tunnel_ ? tunnel_ : Default(); }

Task<constant::DialResult> DNSDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  m->NetWork = constant::NetWork::TCP;
  if (Error e = m->SetRemoteAddress(address)) co_return constant::DialResult{nullptr, e};
  // A substring test: tcp4 counts as TCP, while udp or an empty network selects UDP.
  const bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    m->NetWork = constant::NetWork::UDP;
    // Done for every UDP dial before an outbound is chosen; the direct branch below dereferences
    // DstIP and relies on it.
    if (Error e = co_await ResolveDst(ctx, m, r_)) co_return constant::DialResult{nullptr, e};
  }
  auto t = tunnel();
  Choice c;
  // A fixed adapter wins over the name, which is then not looked at. With neither, c stays empty
  // and the dial is direct without extra options.
  if (proxyAdapter_) {
    c.proxy = proxyAdapter_;
  } else if (!proxyName_.empty()) {
    c = co_await ChooseOutbound(t, ctx, m, r_, proxyName_);
    if (c.err) co_return constant::DialResult{nullptr, c.err};
  }
  if (udp) {
    if (c.proxy) {
      constant::ListenPacketResult lp = co_await ListenThrough(t, ctx, m, c);
      if (lp.err()) co_return constant::DialResult{nullptr, lp.err()};
      // The packet connection is bound to one peer so that it can serve as a stream-style
      // connection.
      auto peer = m->UDPAddr();
      co_return constant::DialResult{net::NewBindPacketConn(lp.value(), peer ? *peer : net::Addr()), {}};
    }
    std::string target = AddrText(*m->DstIP, m->DstPort);
    co_return co_await dialer::DialContext(ctx, network, target, c.options);
  }
  if (c.proxy) {
    // Such an adapter is given an address and no host name, so the name is resolved here and then
    // cleared.
    if (c.proxy->IsL3Protocol(*m)) {
      if (Error e = co_await ResolveDst(ctx, m, r_)) co_return constant::DialResult{nullptr, e};
      m->Host.clear();
    }
    constant::DialResult res = co_await c.proxy->DialContext(ctx, m);
    if (res.err()) {
      t->logMetadataErr(*m, c.rule.get(), *c.proxy, res.err());
      co_return res;
    }
    t->logMetadata(*m, c.rule.get(), ChainOf(res.value().get()));
    auto tracker = statistic::NewTCPTracker(res.value(), &t->StatisticManager(), m, c.rule.get(), 0, 0, false);
    co_return constant::DialResult{tracker, {}};
  }
  std::vector<dialer::Option> opts = c.options;
  // The original address, possibly a name, goes to the dialer, so it needs this client's resolver.
  // The UDP branch passes a resolved address and does without.
  opts.push_back(dialer::WithResolver(r_));
  co_return co_await dialer::DialContext(ctx, network, address, opts);
}

// The network argument is ignored.
Task<constant::ListenPacketResult> DNSDialer::ListenPacket(ContextPtr ctx, std::string, std::string address) {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  m->NetWork = constant::NetWork::UDP;
  if (Error e = m->SetRemoteAddress(address)) co_return constant::ListenPacketResult{nullptr, e};
  // Must succeed before the direct path at the end, which dereferences DstIP.
  if (Error e = co_await ResolveDst(ctx, m, r_)) co_return constant::ListenPacketResult{nullptr, e};
  auto t = tunnel();
  Choice c;
  if (proxyAdapter_) {
    c.proxy = proxyAdapter_;
  } else {
    c = co_await ChooseOutbound(t, ctx, m, r_, proxyName_);
    if (c.err) co_return constant::ListenPacketResult{nullptr, c.err};
  }
  if (c.proxy) co_return co_await ListenThrough(t, ctx, m, c);
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(c.options));
  constant::AddrPort rAddr{constant::Unmap(*m->DstIP), m->DstPort};
  std::string network = "udp", local;
  co_return co_await d->ListenPacket(ctx, network, local, rAddr);
}

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                          std::shared_ptr<Tunnel> t) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName), std::move(t));
}

}  // namespace ostrel::tunnel
