/*
 * Opens streams and UDP sockets through an outbound proxy. A request is turned into fresh
 * metadata, the proxy dials with it, and the result may pass through a statistics hook before it
 * is returned. The by-name dialer finds its proxy first and then takes the same path, while the
 * slow-down and socket-address dialers wrap another dialer. The installed hooks are the one piece
 * of process-wide state, read when a connection is tracked, so they must be set before the
 * connections they should see.
 */
#include "core/kernel/component/proxydialer/proxydialer.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/packet/bind.hpp"

namespace ostrel::proxydialer {

namespace {

using constant::DialResult;
using constant::ListenPacketResult;

// Guards only the pointer held by InstalledHooks. Hooks are called after the lock is released.
std::mutex hooksMu;
// Callers must hold hooksMu. The pointer starts as a set with both functions empty, so TrackStream
// and TrackPacket can dereference it without a null check.
std::shared_ptr<const StatisticHooks>& InstalledHooks() {
  static std::shared_ptr<const StatisticHooks> hooks = std::make_shared<const StatisticHooks>();
  return hooks;
}

// Returns a copy of the shared pointer, so a set that is replaced while one of its hooks runs
// stays alive until that call ends.
std::shared_ptr<const StatisticHooks> Hooks() {
  std::lock_guard lock(hooksMu);
  return InstalledHooks();
}

// Each call makes a new object because the dial goes on to write the destination and network into
// it.
constant::MetadataPtr InnerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  return m;
}

// Sets the network on the caller's own metadata, so a later TrackPacket call with the same object
// sees UDP as well.
Task<ListenPacketResult> listenPacket(constant::ProxyAdapterPtr proxy, ContextPtr ctx, constant::MetadataPtr m) {
  m->NetWork = constant::NetWork::UDP;
  ListenPacketResult r = co_await proxy->ListenPacketContext(ctx, m);
  co_return r;
}

// The parameters are taken by value because the coroutine can suspend, and it must not depend on
// the dialer object that started it.
Task<DialResult> dialThrough(constant::ProxyAdapterPtr proxy, ContextPtr ctx, std::string network,
                             std::string address, bool statistic) {
  auto m = InnerMetadata();
  if (Error e = m->SetRemoteAddress(address)) co_return DialResult{nullptr, e};
  // Anything without "udp" in it is dialed as a stream, so "tcp4" goes this way and "udp4" takes
  // the packet path below.
  if (network.find("udp") == std::string::npos) {
    m->NetWork = constant::NetWork::TCP;
    DialResult d = co_await proxy->DialContext(ctx, m);
    if (d.err() || !statistic) co_return d;
    co_return DialResult{TrackStream(d.value(), m), {}};
  }
  // From here on an open socket is held, so every later error return has to close it first.
  ListenPacketResult lr = co_await listenPacket(proxy, ctx, m);
  if (lr.err()) co_return DialResult{nullptr, lr.err()};
  // A destination given as a domain name still lacks an IP here. The opened socket resolves it if
  // it offers the PacketConnection capability; otherwise the dial fails.
  if (!m->Resolved()) {
    auto* pc = net::FindCapability<constant::PacketConnection>(lr.value().get());
    Error err;
    if (pc) err = co_await pc->ResolveUDP(ctx, m);
    else err = Errorf("cannot resolve %s", m->Host);
    if (err) {
      lr.value()->Close();
      co_return DialResult{nullptr, err};
    }
  }
  // Checked even after a successful resolve, since dst is dereferenced below.
  auto dst = m->UDPAddr();
  if (!dst) {
    lr.value()->Close();
    co_return DialResult{nullptr, Errorf("cannot resolve %s", m->Host)};
  }
  // Tracking wraps the packet socket before it is bound to dst, because the hook takes a packet
  // connection and the caller gets the bound one.
  constant::PacketConnPtr pc = statistic ? TrackPacket(lr.value(), m) : lr.value();
  co_return DialResult{net::NewBindPacketConn(pc, *dst), {}};
}

// Unlike dialThrough, this takes an address and port as they are, resolves nothing, and returns
// the socket without binding it to one peer.
Task<ListenPacketResult> listenThrough(constant::ProxyAdapterPtr proxy, ContextPtr ctx, std::string network,
                                       constant::AddrPort rAddrPort, bool statistic) {
  // Searching backwards from position 0 makes this a prefix test: "udp6" passes and "tcp" is
  // refused.
  if (network.rfind("udp", 0) != 0)
    co_return ListenPacketResult{nullptr, Errorf("proxyDialer only support udp network, but got: %s", network)};
  auto m = InnerMetadata();
  m->DstIP = rAddrPort.Addr;
  m->DstPort = rAddrPort.Port;
  ListenPacketResult lr = co_await listenPacket(proxy, ctx, m);
  if (lr.err() || !statistic) co_return lr;
  co_return ListenPacketResult{TrackPacket(lr.value(), m), {}};
}

// Names the dynamic type for the error in Lookup. The null check must come first, since typeid on
// a dereferenced null pointer throws.
std::string TypeName(const constant::TunnelPtr& t) {
  if (!t) return "<nil>";
  const char* raw = typeid(*t).name();
  int status = 0;
  // The demangled buffer is allocated with malloc, so it is copied into the string and then freed.
  // Freeing null after a failure is harmless, and the raw name is used instead.
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : raw;
  std::free(demangled);
  return out;
}

// The cast is to this namespace's Tunnel, which has the lookup. A null tunnel fails the cast too
// and is reported as "<nil>".
errors::Result<constant::ProxyPtr> Lookup(const constant::TunnelPtr& tunnel, const std::string& name) {
  auto t = std::dynamic_pointer_cast<Tunnel>(tunnel);
  if (!t) return {nullptr, Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", TypeName(tunnel))};
  constant::ProxyPtr proxy = t->LookupProxy(name);
  if (!proxy) return {nullptr, Errorf("proxyName[%s] not found", name)};
  return {std::move(proxy), {}};
}

// Owns copies of the dial's arguments and passes on copies again, so it can be run more than once
// with the same values.
struct DialAction {
  constant::DialerPtr dialer;
  ContextPtr ctx;
  std::string network, address;
  Task<DialResult> operator()() const { return dialer->DialContext(ctx, network, address); }
};

struct ListenAction {
  constant::DialerPtr dialer;
  ContextPtr ctx;
  std::string network, address;
  constant::AddrPort rAddrPort;
  Task<ListenPacketResult> operator()() const { return dialer->ListenPacket(ctx, network, address, rAddrPort); }
};

}  // namespace

void SetStatisticHooks(StatisticHooks hooks) {
  // The new set is built before the lock is taken, which keeps the locked part down to a pointer
  // swap.
  auto installed = std::make_shared<const StatisticHooks>(std::move(hooks));
  std::lock_guard lock(hooksMu);
  InstalledHooks() = std::move(installed);
}

constant::ConnPtr TrackStream(constant::ConnPtr conn, constant::MetadataPtr metadata) {
  auto hooks = Hooks();
  return hooks->stream ? hooks->stream(std::move(conn), std::move(metadata)) : conn;
}

constant::PacketConnPtr TrackPacket(constant::PacketConnPtr conn, constant::MetadataPtr metadata) {
  auto hooks = Hooks();
  return hooks->packet ? hooks->packet(std::move(conn), std::move(metadata)) : conn;
}

// Not a coroutine itself: it hands copies to dialThrough, so the returned task does not refer to
// this object.
Task<DialResult> ProxyDialerImpl::DialContext(ContextPtr ctx, std::string network, std::string address) {
  return dialThrough(proxy_, std::move(ctx), std::move(network), std::move(address), statistic_);
}

// The address string is ignored; the destination comes from rAddrPort alone.
Task<ListenPacketResult> ProxyDialerImpl::ListenPacket(ContextPtr ctx, std::string network, std::string,
                                                   constant::AddrPort rAddrPort) {
  return listenThrough(proxy_, std::move(ctx), std::move(network), std::move(rAddrPort), statistic_);
}

Task<DialResult> ByNameProxyDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  auto [proxy, err] = Lookup(tunnel_, proxyName_);
  if (err) co_return DialResult{nullptr, err};
  // The temporary dialer lives in this coroutine's frame until the await ends. Dials by name are
  // always made with statistics on.
  ProxyDialerImpl d(proxy, true);
  co_return co_await d.DialContext(ctx, network, address);
}

Task<ListenPacketResult> ByNameProxyDialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                         constant::AddrPort rAddrPort) {
  auto [proxy, err] = Lookup(tunnel_, proxyName_);
  if (err) co_return ListenPacketResult{nullptr, err};
  ProxyDialerImpl d(proxy, true);
  co_return co_await d.ListenPacket(ctx, network, address, rAddrPort);
}

Task<DialResult> SlowDownDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // The action takes its copy of ctx here, before the next line moves ctx away; swapping the two
  // would leave it empty.
  DialAction action{Dialer_, ctx, std::move(network), std::move(address)};
  return slowdown::Do<DialResult>(Slowdown, std::move(ctx), std::move(action));
}

Task<ListenPacketResult> SlowDownDialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                      constant::AddrPort rAddrPort) {
  ListenAction action{Dialer_, ctx, std::move(network), std::move(address), std::move(rAddrPort)};
  return slowdown::Do<ListenPacketResult>(Slowdown, std::move(ctx), std::move(action));
}

Task<DialResult> SingDialerImpl::DialContext(ContextPtr ctx, std::string network, net::Addr destination) {
  return cDialer->DialContext(std::move(ctx), std::move(network), destination.String());
}

Task<ListenPacketResult> SingDialerImpl::ListenPacket(ContextPtr ctx, net::Addr destination) {
  constant::AddrPort ap;
  if (destination.IsIp()) ap.Addr = constant::Unmap(destination.IpAddr());
  ap.Port = destination.Port();
  // The fixed "udp" satisfies the prefix test in listenThrough, and the address is left empty
  // because the destination travels in ap.
  return cDialer->ListenPacket(std::move(ctx), "udp", "", ap);
}

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<ProxyDialerImpl>(std::move(proxy), statistic);
}

constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
  return std::make_shared<ByNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

SingDialerPtr NewSingDialer(constant::DialerPtr dialer) { return std::make_shared<SingDialerImpl>(std::move(dialer)); }

}  // namespace ostrel::proxydialer
