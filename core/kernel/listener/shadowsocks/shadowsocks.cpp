/*
 * Implements the main Shadowsocks server, with optional simple-obfs, ShadowTLS and kcptun layers
 * around its streams. Listener::New picks the cipher, hands names it does not serve to
 * FallbackListener, and otherwise builds one StreamService that all stream sockets share. An
 * accepted connection loses its outer layers first, then is decrypted and its target read; the
 * target decides whether it is UDP-over-TCP, a multiplexed session or a plain stream for the
 * tunnel. Behind ShadowTLS, the proved stream reaches the same service through an in-process pipe.
 * The record's field descriptions, comparison, JSON text and URL parsing are here too.
 */
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/component/sniffer/sniffers.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/shadowsocks/fallback.hpp"
#include "core/kernel/listener/shadowsocks/udp.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "core/kernel/transport/simpleobfs/obfs.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::listener::shadowsocks {

namespace ss = transport::shadowsocks;

OSTREL_DESCRIBE(ShadowTLSHandshake, f) {
  f.Field("Dest", &ShadowTLSHandshake::Dest, structure::KeyTags("dest", structure::kInbound));
  f.Field("Proxy", &ShadowTLSHandshake::Proxy, structure::KeyTags("proxy", structure::kInboundOptional));
}

OSTREL_DESCRIBE(ShadowTLSUser, f) {
  f.Field("Name", &ShadowTLSUser::Name, structure::KeyTags("name", structure::kInboundOptional));
  f.Field("Password", &ShadowTLSUser::Password, structure::KeyTags("password", structure::kInboundOptional));
}

OSTREL_DESCRIBE(ShadowTLSConfig, f) {
  f.Field("Enable", &ShadowTLSConfig::Enable, structure::KeyTags("enable", structure::kInbound));
  f.Field("Version", &ShadowTLSConfig::Version, structure::KeyTags("version", structure::kInboundOptional));
  f.Field("Password", &ShadowTLSConfig::Password, structure::KeyTags("password", structure::kInboundOptional));
  f.Field("Users", &ShadowTLSConfig::Users, structure::KeyTags("users", structure::kInboundOptional));
  f.Field("Handshake", &ShadowTLSConfig::Handshake, structure::KeyTags("handshake", structure::kInboundOptional));
  f.Field("HandshakeForServerName", &ShadowTLSConfig::HandshakeForServerName,
          structure::KeyTags("handshake-for-server-name", structure::kInboundOptional));
  f.Field("StrictMode", &ShadowTLSConfig::StrictMode, structure::KeyTags("strict-mode", structure::kInboundOptional));
  f.Field("WildcardSNI", &ShadowTLSConfig::WildcardSNI,
          structure::KeyTags("wildcard-sni", structure::kInboundOptional));
}

OSTREL_DESCRIBE(SimpleObfsConfig, f) {
  f.Field("Enable", &SimpleObfsConfig::Enable, structure::KeyTags("enable", structure::kInbound));
  f.Field("Mode", &SimpleObfsConfig::Mode, structure::KeyTags("mode", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(KcpTunConfig, f) {
  f.Field("Enable", &KcpTunConfig::Enable, structure::KeyTags("enable", structure::kInbound));
  f.Embed("Config", &KcpTunConfig::Config, "inbound:,squash json:,squash");
}

OSTREL_DESCRIBE(User, f) {
  f.Field("Name", &User::Name, structure::KeyTags("name", structure::kInboundOptionalAlwaysInJson));
  f.Field("Password", &User::Password, structure::KeyTags("password", structure::kInbound));
}

// The base settings are squashed, so their keys stand beside these fields instead of under a
// "Settings" key.
OSTREL_DESCRIBE(ServerSettings, f) {
  f.Base<ss::Settings>("Settings", "inbound:,squash");
  f.Field("Users", &ServerSettings::Users, structure::KeyTags("users", structure::kInboundOptional));
  f.Field("UDP", &ServerSettings::UDP, structure::KeyTags("udp", structure::kInboundOptionalAlwaysInJson));
  f.Field("ShadowTLS", &ServerSettings::ShadowTLS,
          structure::KeyTags("shadow-tls", structure::kInboundOptionalAlwaysInJson));
  f.Field("KcpTun", &ServerSettings::KcpTun, structure::KeyTags("kcp-tun", structure::kInboundOptionalAlwaysInJson));
  f.Field("SimpleObfs", &ServerSettings::SimpleObfs,
          structure::KeyTags("simple-obfs", structure::kInboundOptionalAlwaysInJson));
}

// operator== sees only described fields. A new field left out here or in the nested types would
// not count as a change, and the port manager would keep the old listener running.
OSTREL_DESCRIBE(ShadowsocksServer, f) {
  f.Base<ServerSettings>("ServerSettings", "");
  f.Field("Enable", &ShadowsocksServer::Enable, "");
  f.Field("Listen", &ShadowsocksServer::Listen, "");
}

bool operator==(const ShadowsocksServer& a, const ShadowsocksServer& b) {
  // No family: every described field under its own name, whatever its tags
  // leave out of a family's form.
  constexpr std::string_view kEveryField = "";
  return structure::AsJSON(a, kEveryField) == structure::AsJSON(b, kEveryField);
}

// Builds the text by hand, apart from the field descriptions above, so a new field has to be added
// here as well. The ordered JSON type keeps the keys in the order they are written, which gives
// equal records equal text.
std::string ShadowsocksServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Password"] = Password;
  j["Cipher"] = Cipher;
  // Set to an array up front so that a record without users prints [] and not null; the ShadowTLS
  // users and the per-name handshakes below are started the same way.
  j["Users"] = nlohmann::ordered_json::array();
  for (const auto& u : Users) j["Users"].push_back({{"Name", u.Name}, {"Password", u.Password}});
  j["Udp"] = UDP;
  {
    const ShadowTLSConfig& t = ShadowTLS;
    auto hs = [](const ShadowTLSHandshake& h) { return nlohmann::ordered_json{{"Dest", h.Dest}, {"Proxy", h.Proxy}}; };
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const auto& u : t.Users) users.push_back({{"Name", u.Name}, {"Password", u.Password}});
    nlohmann::ordered_json byName = nlohmann::ordered_json::object();
    for (const auto& [name, h] : t.HandshakeForServerName) byName[name] = hs(h);
    j["shadow-tls"] = {{"Enable", t.Enable},         {"Version", t.Version},
                       {"Password", t.Password},     {"Users", users},
                       {"Handshake", hs(t.Handshake)}, {"HandshakeForServerName", byName},
                       {"StrictMode", t.StrictMode}, {"WildcardSNI", t.WildcardSNI}};
  }
  const transport::kcptun::Config& k = KcpTun.Config;
  j["kcp-tun"] = {{"enable", KcpTun.Enable}, {"key", k.Key}, {"crypt", k.Crypt}, {"mode", k.Mode},
                  {"conn", k.Conn}, {"autoexpire", k.AutoExpire}, {"scavengettl", k.ScavengeTTL}, {"mtu", k.MTU},
                  {"ratelimit", k.RateLimit}, {"sndwnd", k.SndWnd}, {"rcvwnd", k.RcvWnd},
                  {"datashard", k.DataShard}, {"parityshard", k.ParityShard}, {"dscp", k.DSCP},
                  {"nocomp", k.NoComp}, {"acknodelay", k.AckNodelay}, {"nodelay", k.NoDelay},
                  {"interval", k.Interval}, {"resend", k.Resend}, {"nc", k.NoCongestion}, {"sockbuf", k.SockBuf},
                  {"smuxver", k.SmuxVer}, {"smuxbuf", k.SmuxBuf}, {"framesize", k.FrameSize},
                  {"streambuf", k.StreamBuf}, {"keepalive", k.KeepAlive}};
  j["simple-obfs"] = {{"Enable", SimpleObfs.Enable}, {"Mode", SimpleObfs.Mode}};
  return j.dump();
}

namespace {

// The domain name of a stream's target; empty for an address.
std::string_view TargetName(const transport::socks5::Addr& a) {
  // A SOCKS5 domain address is a type byte, a length byte, the name and a two-byte port: 3, 11,
  // "example.com", port. The view starts at the third byte and borrows from the address, so it
  // must not outlive it.
  if (a.size() < 2 || a.data()[0] != transport::socks5::AtypDomainName) return {};
  return {reinterpret_cast<const char*>(a.data() + 2), a.data()[1]};
}

// The UDP-over-TCP version a stream's target asks for, or 0.
int UoTVersion(const transport::socks5::Addr& a) {
  // A client asks for UDP-over-TCP by naming a reserved host as its target, so no extra field is
  // needed in the protocol.
  std::string_view host = TargetName(a);
  if (host == transport::uot::kMagicAddressV1) return 1;
  if (host == transport::uot::kMagicAddressV2) return 2;
  return 0;
}

// A datagram that came over a UDP-over-TCP stream; replies go back on it.
class UotPacket final : public constant::UDPPacket {
 public:
  // from is the client's address. The shared packet connection keeps the reply path open for as
  // long as the tunnel holds the packet.
  UotPacket(net::PacketConnPtr pc, net::Addr from, std::vector<std::byte> data)
      : pc_(std::move(pc)), from_(std::move(from)), data_(std::move(data)) {}
  std::span<const std::byte> Data() const override { return data_; }
  // Clearing alone would keep the capacity, so the buffer is also asked to shrink. Spans from
  // Data() are invalid afterwards.
  void Drop() override { data_.clear(), data_.shrink_to_fit(); }
  net::Addr LocalAddr() const override { return from_; }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  net::PacketConnPtr pc_;
  net::Addr from_;
  std::vector<std::byte> data_;
};

// The streams of kcptun's sessions on one UDP socket, handed out as the
// accepted connections of a listener.
class KcpStreams final : public net::Listener, public std::enable_shared_from_this<KcpStreams> {
 public:
  // Run needs a shared pointer to the object, which does not exist inside the constructor; hence
  // the separate start.
  static std::shared_ptr<KcpStreams> Start(std::shared_ptr<net::UdpConn> pc, const transport::kcptun::Config& cfg) {
    auto l = std::make_shared<KcpStreams>(std::move(pc), cfg);
    rt::Spawn(l->pc_->GetExecutor(), Run(l), "shadowsocks kcptun");
    return l;
  }
  KcpStreams(std::shared_ptr<net::UdpConn> pc, const transport::kcptun::Config& cfg)
      : pc_(std::move(pc)), server_(std::make_shared<transport::kcptun::Server>(cfg)) {}

  Task<net::AcceptResult> Accept() override {
    // An empty result means the channel was closed, which the accept loop sees as a closed
    // listener.
    std::optional<net::ConnPtr> c = co_await streams_.AsyncReceive();
    if (!c) co_return net::AcceptResult{nullptr, errors::NetClosed()};
    co_return net::AcceptResult{std::move(*c), {}};
  }
  void Close() override {
    server_->Close();
    streams_.Close();
    pc_->Close();
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  static Task<void> Run(std::shared_ptr<KcpStreams> self) {
    // Run itself holds the object strongly while the server works, so dropping outside references
    // does not end it; Close does. The handler gets a weak pointer because the server it is given
    // to belongs to this object, and a strong one could form a cycle.
    std::weak_ptr<KcpStreams> weak = self;
    // A named handler: g++ 12 destroys a lambda made inside the co_await
    // expression twice, and its weak_ptr with it.
    std::function<void(net::ConnPtr)> onStream = [weak](net::ConnPtr s) {
      auto l = weak.lock();
      // More streams waiting than the accept loop takes: the newest waits no more.
      if (!l || !l->streams_.TrySend(s)) s->Close();
    };
    (void)co_await self->server_->Serve(self->pc_, std::move(onStream));
    // When the server ends by itself, closing the channel wakes a waiting Accept.
    self->streams_.Close();
  }

  std::shared_ptr<net::UdpConn> pc_;
  std::shared_ptr<transport::kcptun::Server> server_;
  // Holds up to 256 streams not yet accepted.
  queue::Chan<net::ConnPtr> streams_{256};
};

}  // namespace

Task<OpenedStream> OpenServerStream(net::ConnPtr conn, ObfsWrap obfs, ss::MethodPtr method,
                                    std::shared_ptr<ss::SaltFilter> filter) {
  // raw remains the connection below all layers. Deadlines and a forced close are applied there,
  // and it still knows the client's address after conn has been wrapped.
  OpenedStream s;
  s.raw = conn;
  if (obfs) conn = obfs(std::move(conn));
  net::ConnPtr c = ss::NewServerConn(std::move(conn), std::move(method), std::move(filter));
  (void)s.raw->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  // This read drives the obfs and cipher handshakes as well, so the deadline on raw bounds all of
  // them: a silent client is dropped after kHandshakeTimeout.
  transport::socks5::ReadAddr0Result target = co_await transport::socks5::ReadAddr0(*c);
  // On failure conn stays null and the socket is already closed; callers test conn and simply
  // return.
  if (target.err) {
    s.raw->Close();
    co_return s;
  }
  (void)s.raw->SetReadDeadline(TimePoint{});
  // The handshake deadline has been lifted by now, otherwise it would cut off a stream that is
  // merely idle later on.
  s.conn = std::move(c);
  s.target = std::move(target.addr);
  co_return s;
}

// What every stream of one listener is served with, behind whichever front.
class StreamService {
 public:
  // method, filter and bridge are the ones made for the whole listener, so streams from all its
  // sockets meet the same replay filter.
  StreamService(ss::MethodPtr method, std::shared_ptr<ss::SaltFilter> filter, constant::TunnelPtr tunnel,
                Additions additions, inbound::ListenerHandlerPtr bridge)
      : method_(std::move(method)),
        filter_(std::move(filter)),
        tunnel_(std::move(tunnel)),
        additions_(std::make_shared<const Additions>(std::move(additions))),
        bridge_(std::move(bridge)) {}

  // Static, with the service passed as a shared pointer, so the coroutine keeps it alive even if
  // the listener is closed meanwhile. The special targets are tested before the plain case,
  // because the tunnel would otherwise try to dial those reserved names.
  static Task<void> Serve(std::shared_ptr<const StreamService> self, net::ConnPtr conn, ObfsWrap obfs) {
    OpenedStream s = co_await OpenServerStream(std::move(conn), obfs, self->method_, self->filter_);
    if (!s.conn) co_return;
    if (int version = UoTVersion(s.target)) {
      co_await self->ServeUoT(std::move(s.conn), s.raw->RemoteAddr(), version);
      co_return;
    }
    // A multiplexed session (smux, yamux, h2mux, or Mux.Cool): its inner
    // streams come back through the bridge one by one.
    if (const std::string_view name = TargetName(s.target);
        name == inbound::kMuxDestinationHost || name == inbound::kMuxCoolHost) {
      co_await self->bridge_->HandleSocket(s.target, std::move(s.conn), {});
      co_return;
    }
    auto [sc, metadata] =
        inbound::NewSocket(s.target, std::move(s.conn), constant::Type::SHADOWSOCKS, *self->additions_);
    co_await self->tunnel_->HandleTCPConn(std::move(sc), std::move(metadata));
  }

 private:
  // Datagrams carried in the stream, each handed to the tunnel as UDP from
  // the stream's client, until the stream ends.
  Task<void> ServeUoT(net::ConnPtr c, net::Addr client, int version) const {
    net::PacketConnPtr pc = packet::NewThreadSafePacketConn(transport::uot::NewServerConn(std::move(c), version));
    // Large enough for any UDP datagram, whose length field cannot exceed 65535.
    std::vector<std::byte> buf(65536);
    for (;;) {
      net::PacketReadResult r = co_await pc->ReadFrom(buf);
      if (r.err) break;
      transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(r.addr);
      // A datagram whose address gives no target is skipped; the stream and its other datagrams go
      // on.
      if (target.empty()) continue;
      // The bytes are copied because the next read overwrites buf while the tunnel may still hold
      // this packet.
      auto pkt = std::make_shared<UotPacket>(pc, client, std::vector<std::byte>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)));
      auto [p, metadata] = inbound::NewPacket(target, pkt, constant::Type::SHADOWSOCKS, *additions_);
      tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
    }
    pc->Close();
  }

  ss::MethodPtr method_;
  std::shared_ptr<ss::SaltFilter> filter_;
  constant::TunnelPtr tunnel_;
  std::shared_ptr<const Additions> additions_;
  inbound::ListenerHandlerPtr bridge_;
};

namespace {

// The stream inside another layer, with the outer connection's addresses.
class AddrConn final : public net::ConnWrapper<AddrConn> {
 public:
  // A pipe end does not know the client, so the outer connection's addresses are carried along for
  // the metadata.
  AddrConn(net::ConnPtr c, net::Addr local, net::Addr remote)
      : ConnWrapper(std::move(c)), local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }

 private:
  net::Addr local_, remote_;
};

// A proved ShadowTLS client's bytes go to the Shadowsocks service in this
// process, over a pipe.
Task<net::DialResult> HandOver(std::shared_ptr<const StreamService> svc, net::ConnPtr client) {
  // One end is returned to the ShadowTLS server as its data connection, the other is served here
  // as if it had been accepted. No obfs is passed, since TCPListener::Handle has already removed
  // it outside the ShadowTLS layer.
  auto [mine, theirs] = deadline::Pipe();
  net::ConnPtr inner = std::make_shared<AddrConn>(theirs, client->LocalAddr(), client->RemoteAddr());
  rt::Spawn(client->GetExecutor(), StreamService::Serve(std::move(svc), std::move(inner), nullptr),
            "shadowsocks behind shadow-tls");
  co_return net::DialResult(mine, {});
}

// Whether a client's own server name may choose the handshake server: not at all, only for clients
// that authenticated, or for everyone.
enum class WildcardSNI { Off, Authed, All };

// The handshake choices of one listener, fixed when it opens and shared by its connections.
struct HandshakePlan {
  ShadowTLSHandshake fallback;
  std::map<std::string, ShadowTLSHandshake> byName;
  WildcardSNI wildcard = WildcardSNI::Off;
  constant::TunnelPtr tunnel;
};

// The handshake server for a client's server name: its own entry, else the
// name itself when the wildcard mode lets this client have it, else the
// default one. Dialled through the kernel's routing.
Task<net::DialResult> DialHandshakeFor(std::shared_ptr<const HandshakePlan> plan, std::string sni, bool authed) {
  // For the name "example.com", an entry under that name wins; without one, an allowed wildcard
  // gives "example.com:443"; otherwise the default destination stays. A client that sends no name
  // gets the default.
  ShadowTLSHandshake hs = plan->fallback;
  if (auto it = plan->byName.find(sni); !sni.empty() && it != plan->byName.end()) {
    hs = it->second;
  } else if (!sni.empty() && (plan->wildcard == WildcardSNI::All || (plan->wildcard == WildcardSNI::Authed && authed))) {
    // Only the destination changes, so the default entry's Proxy still applies to a wildcard dial.
    hs.Dest = net::JoinHostPort(sni, 443);
  }
  if (hs.Dest.empty()) co_return net::DialResult(nullptr, Error::New("shadow-tls: no handshake server"));
  co_return inbound::Dialer(plan->tunnel, hs.Proxy).DialContext("tcp", hs.Dest);
}

std::string ServerNameOf(transport::shadowtls::ByteView hello) {
  // A hello that cannot be read counts as having no name and so leads to the default handshake
  // server.
  auto [name, err] = sniffer::SniffTLS(std::as_bytes(hello));
  return err ? std::string() : name;
}

// A host that a dial can take: an IP address or a domain name.
bool ValidDest(const std::string& dest) {
  auto [hp, err] = net::SplitHostPort(dest);
  // 253 characters is the longest domain name DNS allows in text form.
  if (err || hp.host.empty() || hp.host.size() > 253) return false;
  asio::ip::address ip;
  if (net::ParseIp(hp.host, ip)) return true;
  // Without the cast a negative char would be undefined behaviour in isalnum. Of the names that
  // pass this loop, ones such as ".example" and "a..b" are still refused below.
  for (char c : hp.host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return hp.host.front() != '.' && hp.host.find("..") == std::string::npos;
}

errors::Result<std::shared_ptr<transport::shadowtls::Server>> ShadowTLSFront(const ShadowTLSConfig& t,
                                                                   constant::TunnelPtr tunnel,
                                                                   std::shared_ptr<const StreamService> svc) {
  auto plan = std::make_shared<HandshakePlan>();
  plan->fallback = t.Handshake;
  // Per-name handshakes count only from version 2 on; version 1 keeps the table empty and uses the
  // default or wildcard destination.
  if (t.Version > 1) plan->byName = t.HandshakeForServerName;
  // Any other text leaves the mode at Off.
  if (t.WildcardSNI == "authed") plan->wildcard = WildcardSNI::Authed;
  if (t.WildcardSNI == "all") plan->wildcard = WildcardSNI::All;
  plan->tunnel = std::move(tunnel);
  transport::shadowtls::ServerConfig sc;
  sc.Version = t.Version;
  sc.Password = t.Password;
  for (const auto& u : t.Users) sc.Users.push_back({u.Name, u.Password});
  sc.Strict = t.StrictMode;
  sc.HelloTimeout = kHandshakeTimeout;
  const bool wildcardOff = plan->wildcard == WildcardSNI::Off;
  // Called with the client's hello; authed tells DialHandshakeFor whether the "authed" wildcard
  // applies to this client.
  sc.DialHandshake = [plan](transport::shadowtls::ByteView hello, bool authed) {
    return DialHandshakeFor(plan, ServerNameOf(hello), authed);
  };
  sc.DialData = [svc](const net::ConnPtr& client) { return HandOver(svc, client); };
  auto [srv, err] = transport::shadowtls::NewServer(std::move(sc));
  if (err) return {nullptr, err};
  // With a wildcard mode on, names can supply the destination, so the default one is required only
  // when the mode is off. The server's own settings are checked first, and their error takes
  // precedence.
  if (wildcardOff && !ValidDest(t.Handshake.Dest)) return {nullptr, Error::New("missing default handshake information")};
  return {srv, {}};
}

}  // namespace

// One stream socket of the listener, either TCP or the stream side of kcptun. New opens a TCP
// socket and passes it to On, which accepts any listener; from there both kinds are served alike.
class TCPListener final : public inbound::PortListener {
 public:
  static errors::Result<std::shared_ptr<TCPListener>> New(std::string_view address,
                                                            std::shared_ptr<const StreamService> svc,
                                                            std::shared_ptr<transport::shadowtls::Server> stls, ObfsWrap obfs,
                                                            constant::TunnelPtr tunnel, Additions additions) {
    auto [ln, err] = inbound::ListenContext(Context::Background(), "tcp", address);
    if (err) return {nullptr, err};
    return On(std::move(ln), address, std::move(svc), std::move(stls), obfs, std::move(tunnel), std::move(additions));
  }
  // The same streams from another listener (kcptun's).
  static errors::Result<std::shared_ptr<TCPListener>> On(net::ListenerPtr ln, std::string_view address,
                                                           std::shared_ptr<const StreamService> svc,
                                                           std::shared_ptr<transport::shadowtls::Server> stls, ObfsWrap obfs,
                                                           constant::TunnelPtr tunnel, Additions additions) {
    std::shared_ptr<TCPListener> l(new TCPListener());
    l->svc_ = std::move(svc);
    l->stls_ = std::move(stls);
    l->obfs_ = obfs;
    // The address is saved here because ln is moved away in the next call. Start comes last so
    // that the fields Handle reads are set before connections are accepted.
    l->local_ = ln->LocalAddr();
    Start(l, std::move(ln), address, std::move(tunnel), std::move(additions), "shadowsocks");
    return {l, {}};
  }
  const net::Addr& LocalAddr() const { return local_; }

 private:
  TCPListener() = default;

  Task<void> Handle(net::ConnPtr conn) override {
    // Returns the service's task directly instead of awaiting it; the task receives its own
    // reference to the service.
    if (!stls_) return StreamService::Serve(svc_, std::move(conn), obfs_);
    // The ShadowTLS handshake inside simple-obfs; the server hands the
    // proved stream on.
    return stls_->Serve(obfs_ ? obfs_(std::move(conn)) : std::move(conn));
  }

  std::shared_ptr<const StreamService> svc_;
  std::shared_ptr<transport::shadowtls::Server> stls_;
  ObfsWrap obfs_ = nullptr;
  net::Addr local_;
};

// The exact names are tried first and the wider registry only when the name is unknown. Any other
// error, such as a password the method rejects, is returned as it is.
errors::Result<ss::MethodPtr> ServerMethod(const std::string& cipher, const std::string& password) {
  auto [m, err] = ss::NewMethod(cipher, password);
  if (!err) return {m, {}};
  if (err.Text().rfind("unknown method: ", 0) != 0) return {nullptr, err};
  return ss::PickCipher(cipher, {}, password);
}

// Empty parts are dropped: "a:1,,b:2" gives "a:1" and "b:2", and an empty text gives no address.
// After the last part, start is put one past the end, which stops the loop.
std::vector<std::string> ListenAddrs(const std::string& listen) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= listen.size()) {
    std::size_t comma = listen.find(',', start);
    std::string addr = listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? listen.size() + 1 : comma + 1;
    if (!addr.empty()) out.push_back(std::move(addr));
  }
  return out;
}

// A null wrapper without an error means obfs is off, and Mode is then not looked at.
errors::Result<ObfsWrap> SimpleObfsOf(const ShadowsocksServer& config) {
  if (!config.SimpleObfs.Enable) return {nullptr, {}};
  if (config.SimpleObfs.Mode == "tls") return {&transport::simpleobfs::NewTLSObfsServer, {}};
  if (config.SimpleObfs.Mode == "http") return {&transport::simpleobfs::NewHTTPObfsServer, {}};
  return {nullptr, Errorf("unsupported simple obfs mode: %s", config.SimpleObfs.Mode)};
}

// Settings are checked and the shared service is built before the first socket opens. From the
// loop on, any failure closes what earlier addresses opened, so the caller gets either the
// complete listener or none.
errors::Result<std::shared_ptr<Listener>> Listener::New(const ShadowsocksServer& config, constant::TunnelPtr tunnel,
                                                          Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  // Only "none", the AEAD and the 2022 methods by their exact names are
  // served here; every other name goes to the fallback server.
  auto [method, err] = ss::NewMethod(config.Cipher, config.Password);
  // The test depends on the wording of NewMethod's error; if that text changes, the fallback
  // server is no longer reached.
  const bool unknown = err && err.Text().rfind("unknown method: ", 0) == 0;
  if (err && !unknown) return {nullptr, err};
  // unknown is tested first because method is null in that case.
  if (unknown || method->Kind() == ss::Family::Stream) {
    auto [fallback, ferr] = FallbackListener::New(config, std::move(tunnel), std::move(additions));
    if (ferr) return {nullptr, ferr};
    std::shared_ptr<Listener> l(new Listener());
    // In this form only config_ and fallback_ are set; Close and AddrList check fallback_ first
    // and pass the call on.
    l->config_ = config;
    l->fallback_ = std::move(fallback);
    return {l, {}};
  }
  if (!config.Users.empty()) {
    std::vector<std::pair<std::string, std::string>> users;
    for (const auto& u : config.Users) users.emplace_back(u.Name, u.Password);
    // The method is replaced by one that knows the users, and this must happen before the service
    // and UDP sockets take their copies.
    auto [withUsers, uerr] = ss::WithUsers(method, users);
    if (uerr) return {nullptr, uerr};
    method = withUsers;
  }
  inbound::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SHADOWSOCKS;
  hc.Additions = additions;
  auto [bridge, berr] = inbound::ListenerHandler::New(std::move(hc));
  if (berr) return {nullptr, berr};
  // The single salt filter covers all stream sockets, so a salt seen on one address is also known
  // on the others.
  auto svc = std::make_shared<const StreamService>(method, std::make_shared<ss::SaltFilter>(), tunnel, additions, bridge);
  std::shared_ptr<transport::shadowtls::Server> stls;
  if (config.ShadowTLS.Enable) {
    auto [srv, serr] = ShadowTLSFront(config.ShadowTLS, tunnel, svc);
    if (serr) return {nullptr, serr};
    stls = std::move(srv);
  }
  auto [obfs, oerr] = SimpleObfsOf(config);
  if (oerr) return {nullptr, oerr};
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  for (const std::string& addr : ListenAddrs(config.Listen)) {
    // kcptun takes over the address: its UDP socket replaces both the plain TCP socket and the
    // Shadowsocks UDP socket, which is why the loop continues without opening them.
    if (config.KcpTun.Enable) {
      // The UDP socket carries kcptun, whose streams are served as TCP ones.
      auto [pc, perr] = inbound::ListenPacketContext(Context::Background(), "udp", addr);
      if (perr) {
        l->Close();
        return {nullptr, perr};
      }
      auto [t, terr] = TCPListener::On(KcpStreams::Start(pc, config.KcpTun.Config), addr, svc, stls, obfs, tunnel,
                                       additions);
      if (terr) {
        l->Close();
        return {nullptr, terr};
      }
      l->kcpListeners_.push_back(t);
      continue;
    }
    if (config.UDP) {
      auto [u, uerr] = UDPListener::New(addr, method, bridge);
      if (uerr) {
        l->Close();
        return {nullptr, uerr};
      }
      l->udpListeners_.push_back(u);
    }
    auto [t, terr] = TCPListener::New(addr, svc, stls, obfs, tunnel, additions);
    if (terr) {
      l->Close();
      return {nullptr, terr};
    }
    l->listeners_.push_back(t);
  }
  return {l, {}};
}

// Close runs again here after an explicit Close, as when the port manager empties its slot, so it
// has to tolerate a second call.
Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fallback_) {
    fallback_->Close();
    return;
  }
  for (auto& t : listeners_) t->Close();
  for (auto& u : udpListeners_) u->Close();
  for (auto& k : kcpListeners_) k->Close();
}

// Addresses are grouped by kind, not by configured address: two addresses with UDP on give both
// TCP entries first, then both UDP ones.
std::vector<net::Addr> Listener::AddrList() const {
  if (fallback_) return fallback_->AddrList();
  std::vector<net::Addr> out;
  for (const auto& t : listeners_) out.push_back(t->LocalAddr());
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
  for (const auto& k : kcpListeners_) out.push_back(k->LocalAddr());
  return out;
}

errors::Result<SSURL> ParseSSURL(std::string_view text) {
  // Control characters are refused anywhere in the text, even in the fragment that is cut off
  // next.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return {{}, Errorf("parse %q: net/url: invalid control character in URL", std::string(text))};
  std::string_view t = text.substr(0, text.find('#'));
  if (auto s = t.find("://"); s != std::string_view::npos) t = t.substr(s + 3);
  t = t.substr(0, t.find_first_of("/?"));
  SSURL u;
  // Splitting at the last '@' and then at the first ':' lets the password contain both:
  // "aes-128-gcm:p:w@x@:8388" has the password "p:w@x". Without an '@' the whole rest is the
  // address, and cipher and password stay empty.
  if (auto at = t.rfind('@'); at != std::string_view::npos) {
    std::string_view info = t.substr(0, at);
    t = t.substr(at + 1);
    auto colon = info.find(':');
    u.cipher = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
  }
  u.addr = std::string(t);
  return {u, {}};
}

}  // namespace ostrel::listener::shadowsocks
