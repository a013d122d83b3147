/*
 * Supplies what concrete outbounds build on: turning options into dialers, resolving addresses,
 * and wrapping finished connections. A dial first passes CheckRouteLoop, the server connection is
 * then registered with the outbound's route trail, and NewConn or NewPacketConn wraps the result
 * with deadlines and the proxy chain. Detector, trail and held entries together let a connection
 * that comes back to the same outbound be recognised. AutoCloseProxyAdapter ties an outbound's
 * closing to the last connection that still refers to it.
 */
#include "core/kernel/adapter/outbound/base.hpp"

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/common/net/deadline/conn.hpp"
#include "core/kernel/common/net/deadline/packet_conn.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outbound {

// ProviderName, DialerForAPI and TunnelForAPI have no entry here, so they are set by code and not
// through this description.
OSTREL_DESCRIBE(BasicOption, f) {
  f.Field("TFO", &BasicOption::TFO, structure::KeyTags("tfo", structure::kProxyAndGroupOptional));
  f.Field("MPTCP", &BasicOption::MPTCP, structure::KeyTags("mptcp", structure::kProxyAndGroupOptional));
  f.Field("Interface", &BasicOption::Interface,
          structure::KeyTags("interface-name", structure::kProxyAndGroupOptional));
  f.Field("RoutingMark", &BasicOption::RoutingMark,
          structure::KeyTags("routing-mark", structure::kProxyAndGroupOptional));
  f.Field("IPVersion", &BasicOption::IPVersion, structure::KeyTags("ip-version", structure::kProxyAndGroupOptional));
  f.Field("DialerProxy", &BasicOption::DialerProxy,
          structure::KeyTags("dialer-proxy", structure::kProxyAndGroupOptional));
}

const Error& ErrNotSupport() {
  static const Error e = Error::New("no support");
  return e;
}

// Copies only the options shared by outbounds. UDP and XUDP keep their BaseOption defaults, so a
// caller that supports them sets them on the result.
BaseOption BasicOption::Base(std::string name, std::string addr, AdapterType type) const {
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = type;
  b.ProviderName = ProviderName;
  b.TFO = TFO;
  b.MPTCP = MPTCP;
  b.Interface = Interface;
  b.RoutingMark = RoutingMark;
  b.Prefer = IPVersion;
  return b;
}

// The first match wins: an injected dialer, then a proxy looked up by name, then a plain socket.
// The options reach only the socket dialer; the other two ignore them.
constant::DialerPtr BasicOption::NewDialer(outbound::DialOptions options) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return NewSocketDialer(std::move(options));
}

// --- Base -------------------------------------------------------------------

Base::Base(BaseOption o)
    : name_(std::move(o.Name)),
      addr_(std::move(o.Addr)),
      tp_(o.Type),
      pdName_(std::move(o.ProviderName)),
      udp_(o.UDP),
      xudp_(o.XUDP),
      tfo_(o.TFO),
      mpTcp_(o.MPTCP),
      iface_(std::move(o.Interface)),
      rmark_(o.RoutingMark),
      prefer_(o.Prefer),
      id_(utils::NewUUIDV4()),
      routeTrail_(std::make_shared<loopback::Trail>(name_)) {}

// Without a detector nothing is checked and the dial goes on. The source's trail is merged only
// after the check has passed, so a refused dial leaves this outbound's trail unchanged.
Error Base::CheckRouteLoop(const constant::Metadata& metadata) {
  loopback::Detector* d = loopback::ServerSockets();
  if (!d) return {};
  loopback::Source from = d->SourceOf(metadata);
  if (Error e = loopback::Detector::CheckRoute(from, name_, metadata)) return e;
  if (from.trail) routeTrail_->Merge(*from.trail);
  return {};
}

net::ConnPtr Base::TrackServerConn(net::ConnPtr c) {
  return loopback::NewConn(loopback::ServerSockets(), std::move(c), routeTrail_);
}

void Base::TrackServerSocket(const net::PacketConnPtr& pc, std::uint16_t serverPort) {
  loopback::RememberServerSocket(loopback::ServerSockets(), pc, serverPort, routeTrail_);
}

std::shared_ptr<Base> NewBase(BaseOption opt) { return std::make_shared<Base>(std::move(opt)); }

// An outbound that does not override this, or the packet variant below, refuses the request with
// the shared error.
Task<constant::DialResult> Base::DialContext(ContextPtr, MetadataPtr) {
  co_return constant::DialResult{nullptr, ErrNotSupport()};
}

Task<constant::ListenPacketResult> Base::ListenPacketContext(ContextPtr, MetadataPtr) {
  co_return constant::ListenPacketResult{nullptr, ErrNotSupport()};
}

errors::Result<std::string> Base::AsJSON() const {
  // nlohmann::json keeps object keys in a sorted map, so id is written before type despite the
  // order of assignment.
  nlohmann::json j;  // sorted keys
  j["type"] = tp_.String();
  j["id"] = id_.String();
  return {j.dump(), {}};
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo i;
  i.XUDP = xudp_;
  i.TFO = tfo_;
  i.MPTCP = mpTcp_;
  i.Interface = iface_;
  i.RoutingMark = rmark_;
  i.ProviderName = pdName_;
  return i;
}

// Builds the same settings as DialOption() but as a list, so a new preference has to be added to
// both switches. An empty interface or a zero mark adds no option. True in WithOnlySingleStack
// stands for IPv4, false for IPv6.
outbound::DialOptions Base::DialOptions() const {
  outbound::DialOptions opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

// The plain-struct counterpart of DialOptions(): network restricts the family to 4 or 6, while
// prefer only ranks it. Unset values are copied as they are.
dialer::Options Base::DialOption() const {
  dialer::Options o;
  o.interfaceName = iface_;
  o.routingMark = rmark_;
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only: o.network = 4; break;
    case constant::DNSPrefer::IPv6Only: o.network = 6; break;
    case constant::DNSPrefer::IPv4Prefer: o.prefer = 4; break;
    case constant::DNSPrefer::IPv6Prefer: o.prefer = 6; break;
    default: break;
  }
  o.tfo = tfo_;
  o.mpTcp = mpTcp_;
  return o;
}

// Fills DstIP in the shared metadata, so the caller sees the address after the await. An address
// already present is kept without a lookup, and a failed lookup leaves the metadata untouched.
Task<Error> Base::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->DstIP) co_return Error{};
  resolver::ResolveResult r =
      co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, resolver::ConfiguredResolver.Load());
  if (r.err()) co_return Errorf("can't resolve ip: %w", r.err());
  metadata->DstIP = r.value();
  co_return Error{};
}

// The server is resolved first because the dialer takes its address when opening the socket. A
// resolution error therefore returns before a socket exists.
Task<errors::Result<Base::ServerSocket>> Base::ListenTowardsServer(ContextPtr ctx) {
  UDPAddrResult server = co_await resolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (server.err()) co_return errors::Result<ServerSocket>{{}, server.err()};
  constant::AddrPort ap;
  ap.Addr = server.value().IpAddr();
  ap.Port = server.value().Port();
  constant::ListenPacketResult pc = co_await dialer_->ListenPacket(ctx, "udp", "", ap);
  if (pc.err()) co_return errors::Result<ServerSocket>{{}, pc.err()};
  co_return errors::Result<ServerSocket>{ServerSocket{pc.value(), server.value()}, {}};
}

// --- held route-loop entries ------------------------------------------------

namespace {

// A connection that holds route-loop entries until it closes.
class HoldingConn final : public net::ConnWrapper<HoldingConn> {
 public:
  HoldingConn(net::ConnPtr conn, std::vector<std::shared_ptr<loopback::Entry>> held)
      : ConnWrapper(std::move(conn)), held_(std::move(held)) {}

  void Close() override {
    // The entries are swapped out under the lock but destroyed when drop leaves scope, after the
    // connection has closed and with the mutex free. A second Close finds held_ empty and only
    // forwards the call.
    std::vector<std::shared_ptr<loopback::Entry>> drop;
    {
      std::lock_guard lk(mu_);
      drop.swap(held_);
    }
    conn_->Close();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<loopback::Entry>> held_;
};

}  // namespace

// Gives the entry two owners, this object and the returned connection. Closing that connection
// therefore does not end the entry while it still waits here for Keep(). With no detector, or an
// empty entry, c comes back unwrapped.
net::ConnPtr HeldEntries::Hold(net::ConnPtr c, loopback::TrailPtr trail) {
  loopback::Detector* d = loopback::ServerSockets();
  if (!d) return c;
  auto e = std::make_shared<loopback::Entry>(d->Enter(*c, std::move(trail)));
  if (e->Empty()) return c;
  {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
  }
  return std::make_shared<HoldingConn>(std::move(c), std::vector<std::shared_ptr<loopback::Entry>>{std::move(e)});
}

// Moves the waiting entries onto c, which then holds them until it closes. The list is emptied by
// the swap, so a second Keep without a new Hold returns its connection unwrapped.
net::ConnPtr HeldEntries::Keep(net::ConnPtr c) {
  std::vector<std::shared_ptr<loopback::Entry>> kept;
  {
    std::lock_guard lk(mu_);
    kept.swap(entries_);
  }
  if (kept.empty()) return c;
  return std::make_shared<HoldingConn>(std::move(c), std::move(kept));
}

// --- conn -------------------------------------------------------------------

void OutboundConn::AppendToChains(const constant::ProxyAdapter& a) {
  chain_.Append(a.Name());
  pdChain_.Append(a.ProxyInfo().ProviderName);
}

std::string OutboundConn::RemoteDestination() const {
  net::Addr ra = conn_->RemoteAddr();
  // A socket's peer, the common case, without building a record for it.
  if (ra.IsIp() && ra.Port() != 0) return net::IpText(constant::Unmap(ra.IpAddr()));
  // Other address kinds go through Metadata, which can yield a host name. Valid() is tested before
  // DstIP is dereferenced, as an empty Host leaves the address as the only source.
  if (ra.IsValid()) {
    constant::Metadata m;
    if (!m.SetRemoteAddr(&ra) && m.Valid()) return m.Host.empty() ? m.DstIP->to_string() : m.Host;
  }
  // The last resort is the configured server: "example.com:443" gives "example.com", and an
  // address that does not split gives an empty string.
  auto [hp, err] = net::SplitHostPort(adapterAddr_);
  if (!err) return hp.host;
  return {};
}

// Rewraps conn_ so that ref lives as long as the wrapper. AutoCloseProxyAdapter calls this right
// after a dial, before the connection is handed out.
void OutboundConn::AddReference(std::shared_ptr<void> ref) { conn_ = net::NewRefConn(conn_, std::move(ref)); }

// Both records are forgotten while the connection is still open, so they do not outlast it.
void OutboundConn::Close() {
  loopback_.Forget();
  route_.Forget();
  conn_->Close();
}

std::shared_ptr<OutboundConn> NewConn(net::ConnPtr c, const constant::ProxyAdapter& a) {
  // Only a connection without a SyscallConn behind it gets the deadline wrapper.
  if (utils::CachedCast<net::SyscallConn>(c.get()) == nullptr) c = net::NewDeadlineConn(std::move(c));
  auto out = std::make_shared<OutboundConn>(std::move(c), a.Addr());
  out->AppendToChains(a);
  return out;
}

// --- OutboundPacketConn -------------------------------------------------------------

OutboundPacketConn::OutboundPacketConn(packet::EnhancePacketConnPtr inner, std::string adapterName, std::string adapterAddr,
                       std::shared_ptr<ProxyAdapter> resolver)
    : EnhancePacketConnWrapper(std::move(inner)),
      adapterName_(std::move(adapterName)),
      connID_(utils::NewIDV4().String()),
      adapterAddr_(std::move(adapterAddr)),
      resolver_(std::move(resolver)) {}

net::Addr OutboundPacketConn::LocalAddr() const { return net::Addr::Custom(adapterName_, connID_, conn_->LocalAddr()); }

void OutboundPacketConn::AppendToChains(const constant::ProxyAdapter& a) {
  chain_.Append(a.Name());
  pdChain_.Append(a.ProxyInfo().ProviderName);
}

std::string OutboundPacketConn::RemoteDestination() const {
  auto [hp, err] = net::SplitHostPort(adapterAddr_);
  if (!err) return hp.host;
  return {};
}

// Without a resolver this succeeds and leaves the metadata as it is. NewPacketConn passes the
// outbound itself, so its own IP preference applies.
Task<Error> OutboundPacketConn::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  if (!resolver_) co_return Error{};
  co_return co_await resolver_->ResolveUDP(std::move(ctx), std::move(metadata));
}

void OutboundPacketConn::AddReference(std::shared_ptr<void> ref) { conn_ = packet::NewRefPacketConn(conn_, std::move(ref)); }

std::shared_ptr<OutboundPacketConn> NewPacketConn(net::PacketConnPtr pc, const std::shared_ptr<ProxyAdapter>& a) {
  // Must be tested before pc is moved away on the next line.
  bool plain = utils::CachedCast<net::SyscallConn>(pc.get()) != nullptr;
  packet::EnhancePacketConnPtr e = packet::NewEnhancePacketConn(std::move(pc));
  if (!plain) e = deadline::NewEnhancePacketConn(std::move(e));
  auto out = std::make_shared<OutboundPacketConn>(std::move(e), a->Name(), a->Addr(), a);
  out->AppendToChains(*a);
  return out;
}

// --- AutoCloseProxyAdapter ------------------------------------------------

AutoCloseProxyAdapter::~AutoCloseProxyAdapter() {
  // CloseOnce() is true only when this call did the closing. An error already returned by an
  // explicit Close() is therefore not logged again here.
  if (CloseOnce() && closeErr_) log::Warnln("Closing outdated proxy [%s] failed: %s", a_->Name(), closeErr_.Text());
}

// Repeated calls return the error stored by the first close.
Error AutoCloseProxyAdapter::Close() {
  CloseOnce();
  return closeErr_;
}

// Tells whether this very call closed the outbound. std::call_once makes concurrent callers wait
// for the running close, so closeErr_ is set by the time any of them reads it.
bool AutoCloseProxyAdapter::CloseOnce() {
  bool closed = false;
  std::call_once(once_, [this, &closed] {
    closed = true;
    log::Debugln("Closing outdated proxy [%s]", a_->Name());
    closeErr_ = a_->Close();
  });
  return closed;
}

Task<constant::DialResult> AutoCloseProxyAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  constant::DialResult r = co_await a_->DialContext(std::move(ctx), std::move(metadata));
  if (r.err()) co_return r;
  // The connection now shares ownership of this wrapper. Otherwise dropping the last outside
  // reference would run the destructor and close the outbound under a live connection. A
  // connection without AddRef gets no such hold.
  if (auto* ref = net::FindCapability<AddRef>(r.value().get())) ref->AddReference(self);
  co_return r;
}

Task<constant::ListenPacketResult> AutoCloseProxyAdapter::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  constant::ListenPacketResult r = co_await a_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (r.err()) co_return r;
  // Same hold as for streams: the packet connection keeps the wrapper, and so the outbound, open.
  if (auto* ref = net::FindCapability<AddRef>(r.value().get())) ref->AddReference(self);
  co_return r;
}

std::shared_ptr<AutoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr a) {
  return std::make_shared<AutoCloseProxyAdapter>(std::move(a));
}

// --- helpers ----------------------------------------------------------------

std::string JoinServerPort(std::string_view server, int port) {
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port:
  // "::1" and 443 give "[::1]:443".
  if (server.find(':') != std::string_view::npos) return "[" + std::string(server) + "]:" + std::to_string(port);
  return std::string(server) + ":" + std::to_string(port);
}

// Writes type, address and port. A host name takes precedence over DstIP, so the far end resolves
// it even when an address is known.
std::vector<std::uint8_t> serializesSocksAddr(const constant::Metadata& m) {
  std::vector<std::uint8_t> out;
  if (!m.Host.empty()) {
    // The length field is a single byte, so a longer name cannot be encoded and the result is
    // empty; callers have to tell that apart from a real address.
    if (m.Host.size() > 255) return {};
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP && m.DstIP->is_v4()) {
    out.push_back(1);
    auto b = m.DstIP->to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (m.DstIP) {
    out.push_back(4);
    auto b = m.DstIP->to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // With neither host nor address, a zero-length domain keeps the layout parseable.
    out.push_back(3);
    out.push_back(0);
  }
  // The port goes out high byte first: 443 becomes 1, 187.
  out.push_back(static_cast<std::uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<std::uint8_t>(m.DstPort & 0xff));
  return out;
}

Task<resolver::ResolveResult> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                                    resolver::ResolverPtr r) {
  // A plain function that returns the chosen resolver's task without awaiting it. IPv4Prefer has
  // no case of its own and shares the default lookup.
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only: return resolver::ResolveIPv4WithResolver(std::move(ctx), std::move(host), r);
    case constant::DNSPrefer::IPv6Only: return resolver::ResolveIPv6WithResolver(std::move(ctx), std::move(host), r);
    case constant::DNSPrefer::IPv6Prefer:
      return resolver::ResolveIPPrefer6WithResolver(std::move(ctx), std::move(host), r);
    default: return resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), r);
  }
}

// Uses the resolver for proxy hosts, not the one ResolveUDP uses for destinations. The unnamed
// network argument has no effect.
Task<UDPAddrResult> resolveUDPAddr(ContextPtr ctx, std::string, std::string address, constant::DNSPrefer prefer) {
  auto [hp, splitErr] = net::SplitHostPort(address);
  if (splitErr) co_return UDPAddrResult{{}, splitErr};
  const std::string& host = hp.host;
  std::string& portText = hp.port;
  resolver::ResolveResult r = co_await resolveIPWithResolver(ctx, host, prefer, resolver::ProxyHostResolver.Load());
  if (r.err()) co_return UDPAddrResult{{}, r.err()};
  // The lookup can replace both address and port, so the port is parsed only after it.
  auto [ip, converted] = resolver::LookupIP4P(r.value(), portText);
  portText = converted;
  std::uint16_t port = 0;
  if (!net::ParsePort(portText, port)) {
    // Picks the error text: "70000" is all digits and reads "value out of range", while "abc" or
    // an empty port reads "invalid syntax".
    bool digits = !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
    co_return UDPAddrResult{{}, Errorf("strconv.ParseUint: parsing %q: %s", portText,
                                       digits ? "value out of range" : "invalid syntax")};
  }
  co_return UDPAddrResult{net::Addr::Udp(ip, port), {}};
}

std::function<void(Error*)> ContextGuard(const ContextPtr& ctx, const net::ConnPtr& c) {
  // The background context is never cancelled, so a callback that does nothing is enough, and
  // callers can invoke the result without checking which case they got.
  if (ctx == Context::Background()) return [](Error*) {};
  return net::SetupContextForConn(ctx, c);
}

}  // namespace ostrel::outbound
