/*
 * Turns a proxy entry into a config for the mieru client engine and carries flows as sessions of
 * that engine. NewMieru validates the option, builds the config and stores it without starting
 * anything. The first dial then goes through ensureClientIsRunning, which loads that config, adds
 * the dial and resolve hooks, stores it again and starts the engine. After that a dial only
 * translates its metadata into a destination and opens a session. The mutex mu_ orders start and
 * stop, so concurrent first dials start the engine once.
 */
#include "core/kernel/adapter/outbound/mieru.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdio>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::outbound {

// Transport and TrafficPattern, which the code below also reads, are not declared by MieruOption
// itself but inherited, so their keys come in through the squashed bases.
OSTREL_DESCRIBE(MieruOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::mieru::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &MieruOption::Name, "proxy:name");
  f.Field("Server", &MieruOption::Server, "proxy:server");
  f.Field("Port", &MieruOption::Port, "proxy:port,omitempty");
  f.Field("PortRange", &MieruOption::PortRange, "proxy:port-range,omitempty");
  f.Field("UDP", &MieruOption::UDP, "proxy:udp,omitempty");
  f.Field("UserName", &MieruOption::UserName, "proxy:username");
  f.Field("Password", &MieruOption::Password, "proxy:password");
  f.Field("Multiplexing", &MieruOption::Multiplexing, "proxy:multiplexing,omitempty");
  f.Field("HandshakeMode", &MieruOption::HandshakeMode, "proxy:handshake-mode,omitempty");
}

namespace {

// Names are matched exactly, including case. The array sizes are written out, so a new entry needs
// its count raised too.
constexpr std::array<std::pair<std::string_view, transport::mieru::MultiplexingLevel>, 5> kLevels{{
    {"MULTIPLEXING_DEFAULT", transport::mieru::MultiplexingLevel::Default},
    {"MULTIPLEXING_OFF", transport::mieru::MultiplexingLevel::Off},
    {"MULTIPLEXING_LOW", transport::mieru::MultiplexingLevel::Low},
    {"MULTIPLEXING_MIDDLE", transport::mieru::MultiplexingLevel::Middle},
    {"MULTIPLEXING_HIGH", transport::mieru::MultiplexingLevel::High},
}};
constexpr std::array<std::pair<std::string_view, transport::mieru::HandshakeMode>, 3> kModes{{
    {"HANDSHAKE_DEFAULT", transport::mieru::HandshakeMode::Default},
    {"HANDSHAKE_STANDARD", transport::mieru::HandshakeMode::Standard},
    {"HANDSHAKE_NO_WAIT", transport::mieru::HandshakeMode::NoWait},
}};

// Returns a pointer into the table, or null for an unknown or empty name. The loop binds by
// reference, so the pointer refers to the static table entry and stays valid; binding by value
// would leave it dangling.
template <class T, std::size_t N>
const T* Lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  for (const auto& [n, v] : table)
    if (n == name) return &v;
  return nullptr;
}

// A decimal integer, "-" and another; what follows is not looked at.
bool beginAndEndPortFromPortRange(const std::string& s, int& begin, int& end) {
  return std::sscanf(s.c_str(), "%d-%d", &begin, &end) == 2;
}

}  // namespace

// Returns the first rule that is broken, or an empty error. Exactly one of Port and PortRange must
// be set, with Port 0 counting as unset; a negative port passes the first test and is caught by
// the range check. For a range of "2000-2010" begin is 2000 and end 2010, and equal ends are
// accepted. buildMieruClientConfig and NewMieru rely on these checks and do not repeat them.
Error validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Error::New("name is empty");
  if (o.Server.empty()) return Error::New("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Error::New("either port or port-range must be set");
  if (o.Port != 0) {
    if (!o.PortRange.empty()) return Error::New("port and port-range cannot be set at the same time");
    if (o.Port < 1 || o.Port > 65535) return Error::New("port must be between 1 and 65535");
  }
  if (!o.PortRange.empty()) {
    int begin = 0, end = 0;
    if (!beginAndEndPortFromPortRange(o.PortRange, begin, end)) return Error::New("invalid port-range format");
    if (begin < 1 || begin > 65535) return Error::New("begin port must be between 1 and 65535");
    if (end < 1 || end > 65535) return Error::New("end port must be between 1 and 65535");
    if (begin > end) return Error::New("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error::New("username is empty");
  if (o.Password.empty()) return Error::New("password is empty");
  // An empty name is accepted here and for the handshake mode; buildMieruClientConfig then leaves
  // the config's own default in place.
  if (!o.Multiplexing.empty() && !Lookup(kLevels, o.Multiplexing))
    return Errorf("invalid multiplexing level: %s", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !Lookup(kModes, o.HandshakeMode))
    return Errorf("invalid handshake mode: %s", o.HandshakeMode);
  return transport::mieru::CheckTrafficPattern(o.TrafficPattern);
}

errors::Result<transport::mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (Error e = validateMieruOption(o)) return Errorf("failed to validate mieru option: %w", e);
  auto proto = o.Transport == "TCP" ? transport::mieru::TransportProtocol::TCP : transport::mieru::TransportProtocol::UDP;
  transport::mieru::ServerEndpoint ep;
  boost::system::error_code ec;
  boost::asio::ip::make_address(o.Server, ec);
  if (!ec) ep.ipAddress = o.Server;
  else ep.domainName = o.Server;
  transport::mieru::PortBinding b;
  b.protocol = proto;
  // Validation has ensured that just one of the two is set, so the binding gets either the range
  // text unchanged or the single port.
  if (!o.PortRange.empty()) b.portRange = o.PortRange;
  else b.port = o.Port;
  ep.portBindings.push_back(std::move(b));
  transport::mieru::ClientConfig c;
  c.profile.profileName = o.Name;
  c.profile.user = o.UserName;
  c.profile.password = o.Password;
  c.profile.servers.push_back(std::move(ep));
  c.bypassDNS = true;
  // A failed lookup can only mean an empty name at this point, since validateMieruOption has
  // rejected unknown ones.
  if (auto l = Lookup(kLevels, o.Multiplexing)) c.profile.multiplexing = *l;
  if (auto m = Lookup(kModes, o.HandshakeMode)) c.profile.handshakeMode = *m;
  // The result is taken without an error check because CheckTrafficPattern has already passed this
  // same string.
  if (!o.TrafficPattern.empty()) c.profile.trafficPattern = transport::mieru::DecodeTrafficPattern(o.TrafficPattern).value();
  return {std::move(c), {}};
}

// A host name wins over an address, so a flow with both is sent by name. The address is stored as
// raw bytes, 4 for IPv4 and 16 for IPv6; with neither a name nor an address both fields stay
// empty.
transport::mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m) {
  transport::mieru::NetAddrSpec s;
  if (m.NetWork == constant::NetWork::TCP) s.network = "tcp";
  else if (m.NetWork == constant::NetWork::UDP) s.network = "udp";
  else if (m.NetWork == constant::NetWork::ALLNet) s.network = "all";
  else s.network = "invalid";
  s.port = m.DstPort;
  if (!m.Host.empty()) {
    s.fqdn = m.Host;
  } else if (m.DstIP) {
    if (m.DstIP->is_v4()) {
      auto b = m.DstIP->to_v4().to_bytes();
      s.ip.assign(b.begin(), b.end());
    } else {
      auto b = m.DstIP->to_v6().to_bytes();
      s.ip.assign(b.begin(), b.end());
    }
  }
  return s;
}

Mieru::Mieru(BaseOption base, MieruOption option) : Base(std::move(base)), option_(std::move(option)) {
  // Reads option_ and not the parameter, which has been moved from by now.
  SetDialer(option_.NewDialer(DialOptions()));
}

Mieru::~Mieru() { (void)Close(); }

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

namespace {

// The engine's server connections, tracked by the route-loop check.
Task<errors::Result<net::ConnPtr>> DialTracked(constant::DialerPtr d, ContextPtr ctx, std::string network,
                                               std::string address, loopback::TrailPtr trail) {
  constant::DialResult r = co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  if (r.err()) co_return errors::Result<net::ConnPtr>(r.err());
  co_return errors::Result<net::ConnPtr>(loopback::NewConn(loopback::ServerSockets(), r.value(), std::move(trail)), {});
}

}  // namespace

Error Mieru::ensureClientIsRunning() {
  // Held through the whole start. This is a plain function without suspension points, so the guard
  // never spans a co_await.
  std::lock_guard g(mu_);
  if (client_.IsRunning()) return {};
  auto c = client_.Load();
  if (c.err()) return c.err();
  transport::mieru::ClientConfig cfg = std::move(c.value());
  // The engine lives inside this outbound; so do its calls.
  constant::DialerPtr dialer = dialer_;
  loopback::TrailPtr trail = RouteTrail();
  // The hooks hold copies of the dialer and the trail and not a pointer to this outbound, so the
  // config stored in client_ does not refer back to its owner.
  cfg.dialer = [dialer, trail](ContextPtr ctx, std::string network, std::string address)
      -> Task<errors::Result<net::ConnPtr>> {
    return DialTracked(dialer, std::move(ctx), std::move(network), std::move(address), trail);
  };
  cfg.packetDialer = [dialer, trail](ContextPtr ctx, std::string network, std::string, std::string remote)
      -> Task<errors::Result<net::PacketConnPtr>> {
    // The inner lambda is a coroutine and captures nothing. Its values come as parameters, which
    // live in the coroutine frame, while captures would be lost if the closure went away during a
    // suspension.
    return [](constant::DialerPtr d, ContextPtr ctx, std::string network, std::string remote, loopback::TrailPtr trail)
               -> Task<errors::Result<net::PacketConnPtr>> {
      // Splits at the last colon because an IPv6 host has colons of its own: "[2001:db8::1]:443"
      // gives "[2001:db8::1]" and 443, and the brackets are then cut off. Without a colon the port
      // stays -1 and the address is refused below.
      auto colon = remote.rfind(':');
      boost::system::error_code ec;
      std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      auto ip = boost::asio::ip::make_address(host, ec);
      int port = -1;
      if (!ec && colon != std::string::npos) {
        // std::stoi throws on text without a leading number and on overflow; port then keeps its
        // -1 and fails the range check, which also protects the narrowing cast to 16 bits.
        try {
          port = std::stoi(remote.substr(colon + 1));
        } catch (...) {
        }
      }
      if (ec || port < 0 || port > 65535)
        co_return errors::Result<net::PacketConnPtr>(
            Errorf("invalid address %s: %w", remote, Error::New("not an IP address and port")));
      constant::AddrPort ap{ip, static_cast<std::uint16_t>(port)};
      constant::ListenPacketResult pc = co_await d->ListenPacket(ctx, network, "", ap);
      if (!pc.err()) loopback::RememberServerSocket(loopback::ServerSockets(), pc.value(), ap.Port, std::move(trail));
      co_return pc;
    }(dialer, std::move(ctx), std::move(network), std::move(remote), trail);
  };
  constant::DNSPrefer prefer = prefer_;
  cfg.resolver = [prefer](ContextPtr ctx, std::string host) -> Task<errors::Result<boost::asio::ip::address>> {
    return [](ContextPtr ctx, std::string host, constant::DNSPrefer prefer)
               -> Task<errors::Result<boost::asio::ip::address>> {
      // The resolver is loaded on each call, so one installed after the engine started is picked
      // up.
      auto r = co_await resolveIPWithResolver(ctx, host, prefer, resolver::ProxyHostResolver.Load());
      if (r.err()) co_return errors::Result<boost::asio::ip::address>(Errorf("can't resolve ip: %w", r.err()));
      co_return errors::Result<boost::asio::ip::address>(r.value(), {});
    }(std::move(ctx), std::move(host), prefer);
  };
  // cfg is a local value, so the hooks reach the engine only through this Store, which must come
  // before Start.
  if (Error e = client_.Store(std::move(cfg))) return e;
  if (Error e = client_.Start()) return Errorf("failed to start mieru client: %w", e);
  return {};
}

Task<constant::DialResult> Mieru::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Keeps the outbound, and with it client_, alive while the coroutine is suspended.
  auto self = shared_from_this();
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult(e);
  if (Error e = ensureClientIsRunning()) co_return constant::DialResult(e);
  transport::mieru::NetAddrSpec dst = metadataToMieruNetAddrSpec(*metadata);
  auto c = co_await client_.DialContext(ctx, dst);
  if (c.err()) co_return constant::DialResult(Errorf("dial to %s failed: %w", dst.String(), c.err()));
  co_return constant::DialResult(NewConn(std::move(c.value()), *this), {});
}

Task<constant::ListenPacketResult> Mieru::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<Mieru>(shared_from_this());
  // Must run before the host is cleared below, since the session is then addressed by DstIP alone.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult(e);
  if (Error e = ensureClientIsRunning()) co_return constant::ListenPacketResult(e);
  constant::Metadata m = *metadata;
  // Done on a copy, so the caller's metadata keeps its host. With the host left in,
  // metadataToMieruNetAddrSpec would prefer the name to the address.
  m.Host.clear();
  m.NetWork = constant::NetWork::UDP;
  transport::mieru::NetAddrSpec dst = metadataToMieruNetAddrSpec(m);
  auto c = co_await client_.DialContext(ctx, dst);
  if (c.err()) co_return constant::ListenPacketResult(Errorf("dial to %s failed: %w", dst.String(), c.err()));
  net::PacketConnPtr pc = transport::mieru::NewPacketStream(std::move(c.value()));
  co_return constant::ListenPacketResult(NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), self), {});
}

// Takes the same mutex as the start, so it cannot stop an engine that is half set up. Closing
// twice, or before any dial, returns no error.
Error Mieru::Close() {
  std::lock_guard g(mu_);
  if (!client_.IsRunning()) return {};
  return client_.Stop();
}

errors::Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto cfg = buildMieruClientConfig(option);
  if (cfg.err()) return Errorf("failed to build mieru client config: %w", cfg.err());
  int port = option.Port;
  // The outbound's displayed address carries the first port of a range: "2000-2010" gives 2000,
  // and end is dropped. The parse cannot fail here because the config was built from the same
  // validated option.
  if (!option.PortRange.empty()) {
    int end = 0;
    beginAndEndPortFromPortRange(option.PortRange, port, end);
  }
  BaseOption b = option.Base(option.Name, JoinServerPort(option.Server, port), AdapterType::Mieru);
  b.UDP = option.UDP;
  auto m = std::make_shared<Mieru>(std::move(b), option);
  if (Error e = m->Engine().Store(std::move(cfg.value()))) return Errorf("failed to store mieru client config: %w", e);
  return {m, {}};
}

}  // namespace ostrel::outbound
