/*
 * Runs a WireGuard node as an outbound in user space: streams and datagrams start in a network
 * stack, whose IP packets the WireGuard device encrypts and sends through a socket binding.
 * NewWireGuard validates the options, converts the keys and wires the three parts together, but
 * leaves the device unconfigured. Init does that on the first dial or listen, and later calls use
 * it to refresh endpoints that have changed. GenIpcConf writes the configuration text for both
 * cases, and serverAddrMap_ remembers the endpoints last resolved.
 */
#include "core/kernel/adapter/outbound/wireguard.hpp"

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/slowdown/slowdown.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/netstack/stack.hpp"
#include "core/kernel/transport/wireguard/bind.hpp"
#include "core/kernel/transport/wireguard/device.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(AmneziaWGOption, f) {
  f.Field("JC", &AmneziaWGOption::JC, "proxy:jc,omitempty");
  f.Field("JMin", &AmneziaWGOption::JMin, "proxy:jmin,omitempty");
  f.Field("JMax", &AmneziaWGOption::JMax, "proxy:jmax,omitempty");
  f.Field("S1", &AmneziaWGOption::S1, "proxy:s1,omitempty");
  f.Field("S2", &AmneziaWGOption::S2, "proxy:s2,omitempty");
  f.Field("S3", &AmneziaWGOption::S3, "proxy:s3,omitempty");
  f.Field("S4", &AmneziaWGOption::S4, "proxy:s4,omitempty");
  f.Field("H1", &AmneziaWGOption::H1, "proxy:h1,omitempty");
  f.Field("H2", &AmneziaWGOption::H2, "proxy:h2,omitempty");
  f.Field("H3", &AmneziaWGOption::H3, "proxy:h3,omitempty");
  f.Field("H4", &AmneziaWGOption::H4, "proxy:h4,omitempty");
  f.Field("I1", &AmneziaWGOption::I1, "proxy:i1,omitempty");
  f.Field("I2", &AmneziaWGOption::I2, "proxy:i2,omitempty");
  f.Field("I3", &AmneziaWGOption::I3, "proxy:i3,omitempty");
  f.Field("I4", &AmneziaWGOption::I4, "proxy:i4,omitempty");
  f.Field("I5", &AmneziaWGOption::I5, "proxy:i5,omitempty");
  f.Field("J1", &AmneziaWGOption::J1, "proxy:j1,omitempty");
  f.Field("J2", &AmneziaWGOption::J2, "proxy:j2,omitempty");
  f.Field("J3", &AmneziaWGOption::J3, "proxy:j3,omitempty");
  f.Field("ITime", &AmneziaWGOption::ITime, "proxy:itime,omitempty");
}

OSTREL_DESCRIBE(WireGuardPeerOption, f) {
  f.Field("Server", &WireGuardPeerOption::Server, "proxy:server,omitempty");
  f.Field("Port", &WireGuardPeerOption::Port, "proxy:port,omitempty");
  f.Field("PublicKey", &WireGuardPeerOption::PublicKey, "proxy:public-key,omitempty");
  f.Field("PreSharedKey", &WireGuardPeerOption::PreSharedKey, "proxy:pre-shared-key,omitempty");
  f.Field("Reserved", &WireGuardPeerOption::Reserved, "proxy:reserved,omitempty");
  f.Field("AllowedIPs", &WireGuardPeerOption::AllowedIPs, "proxy:allowed-ips,omitempty");
}

// The peer record is squashed in as a base, so a single peer can be written at the top level of
// the node as well as under peers.
OSTREL_DESCRIBE(WireGuardOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<WireGuardPeerOption>("WireGuardPeerOption", "proxy:,squash");
  f.Field("Name", &WireGuardOption::Name, "proxy:name");
  f.Field("PrivateKey", &WireGuardOption::PrivateKey, "proxy:private-key");
  f.Field("Ip", &WireGuardOption::Ip, "proxy:ip,omitempty");
  f.Field("Ipv6", &WireGuardOption::Ipv6, "proxy:ipv6,omitempty");
  f.Field("Workers", &WireGuardOption::Workers, "proxy:workers,omitempty");
  f.Field("MTU", &WireGuardOption::MTU, "proxy:mtu,omitempty");
  f.Field("UDP", &WireGuardOption::UDP, "proxy:udp,omitempty");
  f.Field("PersistentKeepalive", &WireGuardOption::PersistentKeepalive, "proxy:persistent-keepalive,omitempty");
  f.Field("AmneziaWGOption", &WireGuardOption::AmneziaWG, "proxy:amnezia-wg-option,omitempty");
  f.Field("Peers", &WireGuardOption::Peers, "proxy:peers,omitempty");
  f.Field("RemoteDnsResolve", &WireGuardOption::RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty");
  f.Field("Dns", &WireGuardOption::Dns, "proxy:dns,omitempty");
  f.Field("RefreshServerIPInterval", &WireGuardOption::RefreshServerIPInterval,
          "proxy:refresh-server-ip-interval,omitempty");
}

namespace {

std::string ToHex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // Each byte gives two digits, high half first: 0x1f becomes "1f". The unsigned type matters,
  // since a negative char would index before the table.
  for (unsigned char c : bytes) s += d[c >> 4], s += d[c & 15];
  return s;
}

// Standard Base64 to lowercase hexadecimal.
errors::Result<std::string> KeyHex(const std::string& text) {
  std::string raw;
  // The options hold keys in Base64 while the device's configuration text takes hexadecimal. A
  // decoding error is passed up for the caller to add which key it was.
  if (Error e = convert::Base64Decode(text, true, raw)) return e;
  return {ToHex(raw), {}};
}

// The time as a plain integer, so that serverAddrTime_ can be loaded and stored atomically; only
// differences between two readings are used.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// End-of-stream, closed, reset, cancelled and time-out conditions are the
// normal ends of a socket's life.
bool IsConnectionEnd(const Error& e) {
  // Typed errors are tested first; the text search below catches those recognisable only by their
  // wording.
  if (e.Is(errors::EOF_()) || e.Is(errors::NetClosed()) || e.Is(errors::ClosedPipe()) || e.Is(errors::Canceled()) ||
      e.Is(errors::ContextDeadline()) || e.Is(errors::DeadlineExceeded()) || errors::IsTimeout(e))
    return true;
  const std::string& t = e.Text();
  for (const char* s : {"broken pipe", "connection reset", "not connected", "timed out"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

// Joining host and port this way puts an IPv6 address in brackets, as in "[2001:db8::1]:51820".
std::string EndpointText(const net::Addr& a) { return net::JoinHostPort(a.IpAddr().to_string(), a.Port()); }

// An endpoint as written: an IP address is used as it is, a name resolved
// with the proxy-server resolver.
Task<UDPAddrResult> ResolveEndpoint(ContextPtr ctx, std::string server, int port, constant::DNSPrefer prefer) {
  boost::asio::ip::address ip;
  // A literal address skips the resolver, so prefer has no effect on it.
  if (net::ParseIp(server, ip)) co_return UDPAddrResult(net::Addr::Udp(ip, static_cast<std::uint16_t>(port)), {});
  auto r = co_await resolveUDPAddr(ctx, "udp", JoinServerPort(server, port), prefer);
  if (r.err()) co_return r;
  co_return UDPAddrResult(net::Addr::Udp(constant::Unmap(r.value().IpAddr()), r.value().Port()), {});
}

}  // namespace

errors::Result<std::vector<constant::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<constant::Prefix> out;
  auto add = [&out](std::string text, const char* bits, const char* context) -> Error {
    // A missing address is no error by itself; only when both are missing does the check on out
    // fail.
    if (text.empty()) return {};
    if (text.find('/') == std::string::npos) text += bits;
    auto p = constant::ParsePrefix(text);
    if (p.err()) return Errorf("%s: %w", context, p.err());
    out.push_back(p.value());
    return {};
  };
  if (Error e = add(Ip, "/32", "ip address parse error")) return e;
  if (Error e = add(Ipv6, "/128", "ipv6 address parse error")) return e;
  if (out.empty()) return Error::New("missing local address");
  return {std::move(out), {}};
}

WireGuard::WireGuard(BaseOption base, WireGuardOption option) : Base(std::move(base)), option_(std::move(option)) {
  // Uses option_, since the parameter has been moved from by now, and runs in the body because
  // DialOptions needs the finished base.
  SetDialer(option_.NewDialer(DialOptions()));
}

// Covers an outbound dropped without an explicit Close; if one already ran, this second call does
// nothing.
WireGuard::~WireGuard() { (void)Close(); }

Error WireGuard::Close() {
  // The exchange lets exactly one caller do the shutdown, even when several close at once.
  if (closed_.exchange(true)) return {};
  // Both pointers can still be null: NewWireGuard creates the object before it validates the
  // options, so an early error destroys it half built.
  if (device_) device_->Close();
  if (stack_) stack_->Close();
  return {};
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<errors::Result<std::string>> WireGuard::GenIpcConf(ContextPtr ctx, bool update) {
  using R = errors::Result<std::string>;
  std::string out;
  // Interface settings belong to the setup only and must come before the first public_key line,
  // which starts a peer section in WireGuard's configuration protocol.
  if (!update) {
    out += "private_key=" + option_.PrivateKey + "\n";
    if (option_.AmneziaWG) {
      const auto& a = *option_.AmneziaWG;
      // Writes a number unless it is zero, so an unset option leaves no line in the text.
      auto num = [&out](const char* k, std::int64_t v) {
        if (v != 0) out += std::string(k) + "=" + std::to_string(v) + "\n";
      };
      auto text = [&out](const char* k, const std::string& v) {
        if (!v.empty()) out += std::string(k) + "=" + v + "\n";
      };
      num("jc", a.JC), num("jmin", a.JMin), num("jmax", a.JMax), num("s1", a.S1), num("s2", a.S2);
      num("s3", a.S3), num("s4", a.S4);
      text("h1", a.H1), text("h2", a.H2), text("h3", a.H3), text("h4", a.H4);
      text("i1", a.I1), text("i2", a.I2), text("i3", a.I3), text("i4", a.I4), text("i5", a.I5);
      text("j1", a.J1), text("j2", a.J2), text("j3", a.J3);
      num("itime", a.ITime);
    }
  }
  std::string keepalive;
  if (option_.PersistentKeepalive != 0)
    keepalive = "persistent_keepalive_interval=" + std::to_string(option_.PersistentKeepalive) + "\n";
  if (!option_.Peers.empty()) {
    for (std::size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      // One unresolved peer fails the whole text, in setup and update alike.
      auto ep = co_await ResolveEndpoint(ctx, peer.Server, peer.Port, prefer_);
      if (ep.err()) co_return R(Errorf("resolve endpoint domain for peer %d: %w", i, ep.err()));
      // The address as configured is the map key, so a name keeps its entry when the IP address
      // behind it changes.
      const std::string written = JoinServerPort(peer.Server, peer.Port);
      auto it = serverAddrMap_.find(written);
      if (it == serverAddrMap_.end() || !(it->second == ep.value())) serverAddrMap_[written] = ep.value();
      else if (update) continue;
      // A lone peer means the binding was built in connect mode, so it has to be told the one
      // address to use.
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(ep.value());
      out += "public_key=" + peer.PublicKey + "\n";
      // Restricts the change to a peer the device already has, so a refresh cannot add one.
      if (update) out += "update_only=true\n";
      out += "endpoint=" + EndpointText(ep.value()) + "\n";
      // Reserved bytes are registered per endpoint, so a changed endpoint needs them again.
      // NewWireGuard admits only zero or three bytes, which keeps the three indexes in range.
      if (!peer.Reserved.empty())
        bind_->SetReserved(ep.value(), {peer.Reserved[0], peer.Reserved[1], peer.Reserved[2]});
      // The device already holds the remaining peer settings from the setup.
      if (update) continue;
      if (!peer.PreSharedKey.empty()) out += "preshared_key=" + peer.PreSharedKey + "\n";
      for (const auto& a : peer.AllowedIPs) out += "allowed_ip=" + a + "\n";
      out += keepalive;
    }
    co_return R(std::move(out), {});
  }
  // Splits the joined server address again; if that fails, the whole text is tried as the host
  // with port 0.
  auto hp = net::SplitHostPort(connectAddr_);
  std::uint16_t port = 0;
  if (!hp.err()) (void)net::ParsePort(hp.value().port, port);
  auto ep = co_await ResolveEndpoint(ctx, hp.err() ? connectAddr_ : hp.value().host, port, prefer_);
  if (ep.err()) co_return R(Errorf("resolve endpoint domain: %w", ep.err()));
  // Same comparison as for listed peers, but with a single peer an unchanged endpoint ends the
  // update with an empty text. That counts as success, and UpdateServerAddr still passes it to the
  // device.
  auto it = serverAddrMap_.find(connectAddr_);
  if (it == serverAddrMap_.end() || !(it->second == ep.value())) serverAddrMap_[connectAddr_] = ep.value();
  else if (update) co_return R(std::string(), {});
  bind_->SetConnectAddr(ep.value());
  out += "public_key=" + option_.PublicKey + "\n";
  if (update) out += "update_only=true\n";
  out += "endpoint=" + EndpointText(ep.value()) + "\n";
  if (update) co_return R(std::move(out), {});
  if (!option_.PreSharedKey.empty()) out += "preshared_key=" + option_.PreSharedKey + "\n";
  bool v4 = false, v6 = false;
  for (const auto& p : localPrefixes_) (p.Addr().is_v4() ? v4 : v6) = true;
  if (v4) out += "allowed_ip=0.0.0.0/0\n";
  if (v6) out += "allowed_ip=::/0\n";
  out += keepalive;
  co_return R(std::move(out), {});
}

Task<Error> WireGuard::Init(ContextPtr ctx) {
  // The fast path for a tunnel that is already up. The acquire pairs with the release store below,
  // so a caller that sees true also sees the finished setup.
  if (!initOk_.load(std::memory_order_acquire)) {
    auto guard = co_await initMutex_.Scoped();
    // Tested again under the mutex, because another dial may have completed the setup while this
    // one waited.
    if (!initOk_.load(std::memory_order_acquire)) {
      // A failure of the device itself is kept and returned to later dials. A failure to build the
      // configuration, such as an unresolved name, is not kept, so the next dial tries again.
      if (initErr_) co_return initErr_;
      if (closed_.load()) co_return errors::NetClosed();
      // An earlier attempt may have failed after some peers were resolved; its entries must not
      // mix with the new ones.
      bind_->ClearReserved();
      serverAddrMap_.clear();
      auto conf = co_await GenIpcConf(ctx, false);
      if (conf.err()) co_return conf.err();
      if (Error e = device_->IpcSet(conf.value())) {
        initErr_ = Errorf("setup wireguard: %w", e);
        co_return initErr_;
      }
      // The setup has just resolved the endpoints, so the refresh interval starts here.
      serverAddrTime_.store(NowNanos());
      if (Error e = device_->Up()) {
        initErr_ = e;
        co_return initErr_;
      }
      // Set only after Up has succeeded, since dials that read true skip the mutex and use the
      // tunnel directly.
      initOk_.store(true, std::memory_order_release);
    }
  }
  // Runs on each successful pass, not just the first. Its failures are logged and do not fail the
  // dial.
  co_await UpdateServerAddr(ctx);
  co_return Error{};
}

Task<void> WireGuard::UpdateServerAddr(ContextPtr ctx) {
  // An interval of zero turns refreshing off.
  if (option_.RefreshServerIPInterval == 0) co_return;
  // Seconds to nanoseconds, widened first: 60 becomes 60000000000, too large for a 32-bit int.
  const std::int64_t interval = std::int64_t{option_.RefreshServerIPInterval} * 1000000000;
  if (NowNanos() - serverAddrTime_.load() <= interval) co_return;
  // A flag instead of a mutex: other dials carry on with the current endpoints and do not wait for
  // name resolution.
  if (serverAddrBusy_.exchange(true)) co_return;  // another dial refreshes
  auto conf = co_await GenIpcConf(ctx, true);
  if (conf.err()) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", name_, conf.err().Text());
  } else if (Error e = device_->IpcSet(conf.value())) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", name_, e.Text());
  } else {
    // Advanced only on success, so after a failure the next dial tries the refresh again without
    // waiting out the interval.
    serverAddrTime_.store(NowNanos());
  }
  // The three branches above all reach this line; a new early return between them would leave the
  // flag set and stop later refreshes.
  serverAddrBusy_.store(false);
}

std::optional<boost::asio::ip::address> WireGuard::LocalFor(bool v6) const {
  // The first prefix of the wanted family supplies the source address; its length plays no part
  // here.
  for (const auto& p : localPrefixes_)
    if (p.Addr().is_v6() == v6) return p.Addr();
  return std::nullopt;
}

Task<constant::DialResult> WireGuard::DialTunnel(ContextPtr ctx, boost::asio::ip::address ip, std::uint16_t port) {
  // Without this, an IPv4 address in mapped form would look for an IPv6 local address and fail on
  // an IPv4-only tunnel.
  ip = constant::Unmap(ip);
  auto local = LocalFor(ip.is_v6());
  if (!local) co_return constant::DialResult(Errorf("wireguard: no local %s address", ip.is_v6() ? "IPv6" : "IPv4"));
  // The system dialer's connect limit when the dial brings none.
  CancelFunc cancel;
  // When ctx already has a deadline, cancel stays empty, which is why it is tested before the call
  // below.
  if (!ctx->Deadline()) std::tie(ctx, cancel) = Context::WithTimeout(ctx, dialer::SystemDialer::kDefaultConnectTimeout);
  // Local port 0 leaves the choice of source port to the stack.
  auto r = co_await stack_->DialTcp({transport::netstack::IpAddr::From(*local), 0}, {transport::netstack::IpAddr::From(ip), port}, ctx);
  // Releases the timer as soon as the attempt ends, whether it succeeded or not.
  if (cancel) cancel();
  if (r.err()) co_return constant::DialResult(r.err());
  co_return constant::DialResult(std::static_pointer_cast<net::Conn>(r.value()), {});
}

namespace {

// The tunnel as the net dialer of the kernel's dialer: literal addresses
// only, each attempt a stream in the tunnel.
Task<constant::DialResult> DialTunnelAddress(std::shared_ptr<WireGuard> wg, ContextPtr ctx, std::string address,
                                             Task<constant::DialResult> (WireGuard::*dial)(ContextPtr,
                                                                                           boost::asio::ip::address,
                                                                                           std::uint16_t)) {
  auto hp = net::SplitHostPort(address);
  if (hp.err()) co_return constant::DialResult(hp.err());
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  // Resolving is the dialer's task, so a host name arriving here is an error and is not looked up
  // a second time.
  if (!net::ParseIp(hp.value().host, ip) || !net::ParsePort(hp.value().port, port))
    co_return constant::DialResult(Errorf("wireguard: dial %s: not an ip address", address));
  co_return co_await ((*wg).*dial)(std::move(ctx), ip, port);
}

}  // namespace

Task<constant::DialResult> WireGuard::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Comes before Init, so a looping destination does not bring the tunnel up.
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult(e);
  if (Error e = co_await Init(ctx)) co_return constant::DialResult(e);
  constant::DialResult r;
  // Names that the tunnel should resolve go through a dialer whose connections are opened by
  // DialTunnel; other destinations go there directly.
  if (dns_.Resolves(*metadata)) {
    // Through the dialer, which races the addresses the name has.
    auto opts = DialOptions();
    // Added only if the tunnel has a resolver of its own; otherwise the options stay as
    // DialOptions gave them.
    if (resolver::ResolverPtr res = dns_.Resolver()) opts.push_back(dialer::WithResolver(res));
    // Captured by the function below, so the outbound outlives any attempt the dialer still has
    // running.
    auto self = std::static_pointer_cast<WireGuard>(shared_from_this());
    opts.push_back(dialer::WithNetDialer(dialer::NetDialerFunc([self](ContextPtr c, std::string, std::string address) {
      return DialTunnelAddress(self, std::move(c), std::move(address), &WireGuard::DialTunnel);
    })));
    auto d = dialer::NewDialer(std::move(opts));
    r = co_await d.DialContext(ctx, "tcp", metadata->RemoteAddress());
  } else {
    // Reads DstIP without a test, so this branch depends on Resolves being true for metadata that
    // has no address yet.
    r = co_await DialTunnel(ctx, *metadata->DstIP, metadata->DstPort);
  }
  if (r.err()) co_return r;
  // A success without a connection is turned into an error before NewConn would wrap the null
  // pointer.
  if (!r.value()) co_return constant::DialResult(Error::New("conn is nil"));
  co_return constant::DialResult(NewConn(r.value(), *this), {});
}

Task<Error> WireGuard::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await dns_.ResolveUDP(std::move(ctx), std::move(metadata), prefer_);
}

Task<constant::ListenPacketResult> WireGuard::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await Init(ctx)) co_return constant::ListenPacketResult(e);
  // Must precede the family lookup, which needs the destination's IP address to choose the local
  // one.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult(e);
  if (!metadata->DstIP) co_return constant::ListenPacketResult(Error::New("wireguard: destination has no ip address"));
  auto local = LocalFor(constant::Unmap(*metadata->DstIP).is_v6());
  if (!local) co_return constant::ListenPacketResult(Error::New("wireguard: no local address for this family"));
  // Bound to the local address of the destination's family, with the port left to the stack.
  auto s = stack_->ListenUdp({transport::netstack::IpAddr::From(*local), 0});
  if (s.err()) co_return constant::ListenPacketResult(s.err());
  if (!s.value()) co_return constant::ListenPacketResult(Error::New("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return constant::ListenPacketResult(NewPacketConn(s.value(), self), {});
}

namespace {

// The binding's socket once opened. The peer sends at full speed in bursts
// that the default receive buffer (~140 datagrams) cannot hold while the
// device's workers catch up, so it gets the large buffers of the other
// tunnel outbounds; the route-loop check remembers it.
Task<constant::ListenPacketResult> WithLargeBuffers(Task<constant::ListenPacketResult> opening, std::uint16_t serverPort,
                                                    loopback::TrailPtr trail) {
  constant::ListenPacketResult r = co_await std::move(opening);
  // A failed opening has no socket to enlarge or remember.
  if (r.err()) co_return r;
  net::GrowSocketBuffers(r.value().get());
  loopback::RememberServerSocket(loopback::ServerSockets(), r.value(), serverPort, std::move(trail));
  co_return r;
}

}  // namespace

errors::Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) {
  // A working copy: the checks below replace its keys with their hexadecimal form, and it becomes
  // option_ once they have passed.
  WireGuardOption o = option;
  auto base = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::WireGuard);
  base.UDP = o.UDP;
  // Created this early because the binding below needs its dialer and route trail; option_ still
  // holds the keys as written at this point.
  auto wg = std::make_shared<WireGuard>(std::move(base), o);
  // Either no bytes or exactly three; the indexing below and in GenIpcConf relies on this.
  if (!o.Reserved.empty() && o.Reserved.size() != 3)
    return Errorf("invalid reserved value, required 3 bytes, got %d", o.Reserved.size());
  transport::wireguard::Reserved defaultReserved{};
  if (!o.Reserved.empty()) defaultReserved = {o.Reserved[0], o.Reserved[1], o.Reserved[2]};
  // With no peer list or a single entry there is one remote address, so the binding can use a
  // connected socket. GenIpcConf calls SetConnectAddr in these same cases.
  const bool connectMode = o.Peers.size() < 2;
  // A single listed peer replaces the top-level server; with an empty list the top-level one is
  // used.
  wg->connectAddr_ = o.Peers.size() == 1 ? JoinServerPort(o.Peers[0].Server, o.Peers[0].Port)
                                         : JoinServerPort(o.Server, o.Port);

  // The binding: sockets through the outbound's dialer, slowed down after
  // repeated failures.
  auto slow = slowdown::New();
  constant::DialerPtr d = wg->Dialer();
  // Captures the dialer and the trail but not wg: wg owns the binding that stores this function,
  // so a strong capture would be a cycle.
  auto open = [slow, d, trail = wg->RouteTrail()](std::optional<net::Addr> to) -> Task<errors::Result<net::PacketConnPtr>> {
    constant::AddrPort rap;
    // Only a literal remote address is passed on; otherwise rap keeps its default.
    if (to && to->IsIp()) rap = constant::AddrPort{to->IpAddr(), to->Port()};
    // The background context separates the socket from the dial that caused its opening, as later
    // dials share it.
    return WithLargeBuffers(slowdown::Do<constant::ListenPacketResult>(slow, Context::Background(), [d, rap] {
      return d->ListenPacket(Context::Background(), "udp", "", rap);
    }), rap.Port, trail);
  };
  const std::string name = o.Name;
  auto onError = [name](const Error& e) {
    // Ordinary socket endings are logged at debug level, so they do not show up as errors.
    if (IsConnectionEnd(e)) log::Debugln("[WG](%s) connection closed: %s", name, e.Text());
    else log::Errorln("[WG](%s) %s", name, e.Text());
  };
  wg->bind_ = std::make_shared<transport::wireguard::PacketBind>(open, onError, connectMode, defaultReserved, true);

  auto prefixes = o.Prefixes();
  if (prefixes.err()) return prefixes.err();
  wg->localPrefixes_ = prefixes.value();

  auto priv = KeyHex(o.PrivateKey);
  if (priv.err()) return Errorf("decode private key: %w", priv.err());
  o.PrivateKey = priv.value();
  if (!o.Peers.empty()) {
    for (std::size_t i = 0; i < o.Peers.size(); ++i) {
      // A reference, so the converted keys land in o. The index in the messages counts from zero:
      // "peer 0" is the first entry.
      auto& p = o.Peers[i];
      auto pub = KeyHex(p.PublicKey);
      if (pub.err()) return Errorf("decode public key for peer %d: %w", i, pub.err());
      p.PublicKey = pub.value();
      if (!p.PreSharedKey.empty()) {
        auto psk = KeyHex(p.PreSharedKey);
        if (psk.err()) return Errorf("decode pre shared key for peer %d: %w", i, psk.err());
        p.PreSharedKey = psk.value();
      }
      // A listed peer has to state its own routes; only the top-level peer is given default ones
      // by GenIpcConf.
      if (p.AllowedIPs.empty()) return Errorf("missing allowed_ips for peer %d", i);
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Errorf("invalid reserved value for peer %d, required 3 bytes, got %d", i, p.Reserved.size());
    }
  } else {
    auto pub = KeyHex(o.PublicKey);
    if (pub.err()) return Errorf("decode peer public key: %w", pub.err());
    o.PublicKey = pub.value();
    if (!o.PreSharedKey.empty()) {
      auto psk = KeyHex(o.PreSharedKey);
      if (psk.err()) return Errorf("decode pre shared key: %w", psk.err());
      o.PreSharedKey = psk.value();
    }
  }
  // From here on option_ holds hexadecimal keys, which GenIpcConf writes out without converting
  // them.
  wg->option_ = o;

  // The tunnel device: the stack's packets go to the WireGuard device and
  // back. Each holds the other weakly; the outbound owns both.
  transport::netstack::Options so;
  // An MTU of zero or less takes the default. The sign is tested before the cast, since a negative
  // value would become a huge size.
  so.mtu = o.MTU > 0 ? static_cast<std::size_t>(o.MTU) : 1408;
  // The stack is built before the device, so its output function gets this empty slot, filled once
  // the device exists. Packets the stack emits before that are dropped.
  auto devSlot = std::make_shared<std::weak_ptr<transport::wireguard::Device>>();
  wg->stack_ = transport::netstack::Stack::New(so, nullptr, [devSlot](buf::Buffer p) {
    if (auto dev = devSlot->lock()) dev->Send(std::move(p));
  });
  // The device's callbacks hold the stack through this pointer; once the stack is gone, the
  // packets they deliver are discarded.
  std::weak_ptr<transport::netstack::Stack> weakStack = wg->stack_;
  auto logger = [name](bool error, const std::string& msg) {
    if (error) log::Errorln("[WG](%s) %s", name, msg);
    else log::Debugln("[WG](%s) %s", name, msg);
  };
  // The device encrypts and decrypts on its one receive and one send task,
  // in batches, so it has no worker tasks to count.
  if (o.Workers != 0)
    log::Warnln("[WG](%s) workers %d has no effect: the device runs one receive, one send and one timer task", name,
                o.Workers);
  // Applies to AmneziaWG nodes whether or not they configure reserved bytes.
  if (o.AmneziaWG) wg->bind_->SetReservedOn(false);
  wg->device_ = std::make_shared<transport::wireguard::Device>(
      wg->bind_,
      [weakStack](buf::Buffer p) {
        if (auto s = weakStack.lock()) s->Input(std::move(p));
      },
      logger, o.AmneziaWG.has_value());
  // Packets read together enter the stack together, under one lock.
  wg->device_->SetDeliverBatch([weakStack](std::span<buf::Buffer> packets) {
    if (auto s = weakStack.lock()) s->Input(packets);
  });
  *devSlot = wg->device_;

  // Names resolved inside the tunnel, by servers reached through it.
  auto dns = TunnelDns::For(o.RemoteDnsResolve, o.Dns, wg, AdapterType::WireGuard);
  // An error this late drops wg, whose destructor then closes the device and the stack built
  // above.
  if (dns.err()) return dns.err();
  wg->dns_ = std::move(dns.value());
  return {std::move(wg), {}};
}

}  // namespace ostrel::outbound
