/*
 * Carries TCP and UDP through an IP tunnel, using a network stack inside the process. A dial first
 * calls run, which makes sure there is a session over QUIC or HTTP/2, and then opens its
 * connection on the stack. Packets from the stack go through Send into the session's queue and out
 * by Drain, while Reader feeds arriving packets back in. mu_ guards session_, connecting_ and
 * closed_. When a session fails, End clears it and the next dial connects again under the same
 * stack, which NewMasque must have started before any dial.
 */
#include "core/kernel/adapter/outbound/masque.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outbound {

// Squash puts the BasicOption keys beside the entry's own. The keys without omitempty are name,
// server, port and the two key fields.
OSTREL_DESCRIBE(MasqueOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &MasqueOption::Name, "proxy:name");
  f.Field("Server", &MasqueOption::Server, "proxy:server");
  f.Field("Port", &MasqueOption::Port, "proxy:port");
  f.Field("PrivateKey", &MasqueOption::PrivateKey, "proxy:private-key");
  f.Field("PublicKey", &MasqueOption::PublicKey, "proxy:public-key");
  f.Field("Ip", &MasqueOption::Ip, "proxy:ip,omitempty");
  f.Field("Ipv6", &MasqueOption::Ipv6, "proxy:ipv6,omitempty");
  f.Field("URI", &MasqueOption::URI, "proxy:uri,omitempty");
  f.Field("SNI", &MasqueOption::SNI, "proxy:sni,omitempty");
  f.Field("MTU", &MasqueOption::MTU, "proxy:mtu,omitempty");
  f.Field("UDP", &MasqueOption::UDP, "proxy:udp,omitempty");
  f.Field("SkipCertVerify", &MasqueOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Network", &MasqueOption::Network, "proxy:network,omitempty");
  f.Field("CongestionController", &MasqueOption::CongestionController, "proxy:congestion-controller,omitempty");
  f.Field("CWND", &MasqueOption::CWND, "proxy:cwnd,omitempty");
  f.Field("BBRProfile", &MasqueOption::BBRProfile, "proxy:bbr-profile,omitempty");
  f.Field("RemoteDnsResolve", &MasqueOption::RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty");
  f.Field("Dns", &MasqueOption::Dns, "proxy:dns,omitempty");
}

namespace {

// The outside service's endpoints, used when the entry names none.
constexpr std::string_view kDefaultSNI = "consumer-masque.cloudflareclient.com";
constexpr std::string_view kDefaultURI = "https://cloudflareaccess.com";

std::vector<std::uint8_t> Bytes(const buf::Buffer& b) {
  auto s = b.Bytes();
  return {reinterpret_cast<const std::uint8_t*>(s.data()), reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()};
}

// FreeBytes gives the unused space, so Extend is needed after the copy to count the bytes as
// content.
buf::Buffer Packet(const std::vector<std::uint8_t>& p) {
  buf::Buffer b = buf::NewSize(p.size());
  std::memcpy(b.FreeBytes().data(), p.data(), p.size());
  b.Extend(p.size());
  return b;
}

boost::asio::ip::address Unmap(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

errors::Result<std::vector<constant::Prefix>> MasqueOption::Prefixes() const {
  std::vector<constant::Prefix> out;
  if (!Ip.empty()) {
    std::string t = Ip.find('/') == std::string::npos ? Ip + "/32" : Ip;
    auto p = constant::ParsePrefix(t);
    if (p.err()) return Errorf("ip address parse error: %w", p.err());
    out.push_back(p.value());
  }
  if (!Ipv6.empty()) {
    std::string t = Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6;
    auto p = constant::ParsePrefix(t);
    if (p.err()) return Errorf("ipv6 address parse error: %w", p.err());
    out.push_back(p.value());
  }
  if (out.empty()) return Error::New("missing local address");
  return {std::move(out), {}};
}

// One tunnel: its IP connection, what keeps its carrier alive, and the
// packets from the stack waiting to go out, in order.
struct Masque::Session {
  transport::masque::IpConnPtr ipc;
  // Type-erased because the carrier is an HTTP/2 session on one path and the QUIC tunnel's session
  // on the other.
  std::shared_ptr<void> keep;
  // Set by the first End, so that the reader, the writer and Close can all call it and the
  // connection is closed once.
  std::atomic<bool> ended{false};
  transport::masque::PacketQueue out{4096};
};

// uri_ reads the member option_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so option_ must stay declared before uri_.
Masque::Masque(BaseOption base, MasqueOption option, transport::masque::PKeyPtr priv, transport::masque::PKeyPtr pub,
               transport::masque::ClientCert cert, std::vector<constant::Prefix> prefixes)
    : Base(std::move(base)),
      option_(std::move(option)),
      priv_(std::move(priv)),
      pub_(std::move(pub)),
      cert_(std::move(cert)),
      prefixes_(std::move(prefixes)),
      uri_(option_.URI.empty() ? std::string(kDefaultURI) : option_.URI) {}

Masque::~Masque() { (void)Close(); }

// Takes the first prefix of the wanted family, or the first of all if that family has none.
transport::netstack::IpAddr Masque::LocalFor(bool v6) const {
  for (const auto& p : prefixes_)
    if (p.Addr().is_v6() == v6) return transport::netstack::IpAddr::From(p.Addr());
  return transport::netstack::IpAddr::From(prefixes_.front().Addr());
}

// The session is taken out under the lock but ended after it, because End locks mu_ itself.
// closed_ makes a repeated call, such as the destructor's, do nothing.
Error Masque::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    s = std::move(session_);
  }
  if (s) End(s);
  if (stack_) stack_->Close();
  return {};
}

void Masque::End(const std::shared_ptr<Session>& s) {
  if (s->ended.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    // The comparison matters when an old session fails late: session_ may already hold a newer
    // one, which must stay.
    if (session_ == s) session_.reset();
  }
  s->ipc->Close();
}

// Opens the carrier and the tunnel on it, and leaves in keep the object that must live as long as
// the tunnel. Runs without mu_ held, since it waits on the network.
Task<errors::Result<transport::masque::IpConnPtr>> Masque::connect(ContextPtr ctx, std::shared_ptr<void>& keep) {
  const std::string sni = option_.SNI.empty() ? std::string(kDefaultSNI) : option_.SNI;
  transport::masque::PKeyPtr pin = pub_;
  if (option_.Network == "h2") {
    constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", addr_);
    if (d.err()) co_return d.err();
    d = constant::DialResult{TrackServerConn(d.value()), {}};
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = sni;
    cfg->NextProtos = {"h2"};
    cfg->InsecureSkipVerify = option_.SkipCertVerify;
    if (!option_.SkipCertVerify)
      cfg->VerifyConnection = [pin](const std::vector<std::string>& chain, std::string_view) {
        // The server is checked by comparing its key with the configured public key; the lambda
        // holds its own reference to that key.
        return transport::masque::CheckPinnedKey(chain, pin.get());
      };
    tls::Option topt;
    topt.TLSConfig = cfg;
    topt.Certificate = cert_.certPem;
    topt.PrivateKey = cert_.keyPem;
    auto [done, terr] = tls::GetTLSConfig(std::move(topt));
    if (terr) {
      // Until the TLS client has taken over the connection, the failure paths here have to close
      // it.
      d.value()->Close();
      co_return Errorf("failed to prepare TLS config: %v\n", terr);
    }
    auto c = co_await tls::Client(ctx, d.value(), done);
    if (c.err()) {
      d.value()->Close();
      co_return transport::masque::LoginError(Errorf("failed to dial connect-ip over HTTP/2: %w", c.err()));
    }
    transport::http::h2::Options ho;
    ho.pingIdle = std::chrono::seconds(30);
    auto session = transport::http::h2::NewClient(c.value(), ho);
    auto ipc = co_await transport::masque::ConnectTunnelH2(ctx, session, uri_);
    if (ipc.err()) co_return ipc.err();
    keep = session;
    co_return ipc;
  }
  transport::quic::TlsClientConfig tls;
  tls.serverName = sni;
  tls.alpn = {"h3"};
  if (option_.SkipCertVerify) tls.skipVerify = true;
  else
    tls.verifyPeer = [pin](const std::vector<std::string>& chain, std::string_view) {
      return transport::masque::CheckPinnedKey(chain, pin.get());
    };
  // The QUIC side takes the client certificate as DER, the HTTP/2 side above as PEM; both come
  // from the same cert_.
  transport::quic::KeyPairDER pair{{cert_.certDer}, cert_.keyDer};
  tls.clientCertificate = [pair] { return pair; };
  transport::quic::Config q;
  // Tunnelled packets travel as QUIC datagrams, so the limit is set high enough not to be the
  // thing that restricts them.
  q.maxDatagramFrameSize = 65535;
  q.initialPacketSize = 1242;
  q.keepAliveMs = 30'000;
  auto [r, err] = co_await quicdial::DialQuic(ctx, addr_, DialOptions(), quicdial::PacketsOf(dialer_),
                                              std::move(tls), q, false, RouteTrail());
  if (err) co_return transport::masque::LoginError(Errorf("failed to dial connect-ip: %v", err));
  // Every packet of the tunnel is a datagram of this socket: bursts of them
  // overflowed the system's default buffers.
  net::GrowSocketBuffers(r.pc.get());
  quicdial::SetCongestionController(*r.conn, option_.CongestionController, option_.CWND, option_.BBRProfile);
  auto t = co_await transport::masque::ConnectTunnel(ctx, r.conn, uri_);
  if (t.err()) {
    (void)r.conn->CloseWithError(0x100, "");
    co_return t.err();
  }
  keep = t.value().session;
  co_return errors::Result<transport::masque::IpConnPtr>{t.value().conn, {}};
}

// Lets one caller connect while the others wait. It returns without error when session_ is set,
// and fails as cancelled once the outbound is closed.
Task<Error> Masque::run(ContextPtr ctx) {
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  for (;;) {
    std::shared_ptr<net::detail::AsyncEvent> wait;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return errors::Canceled();
      if (session_) co_return Error{};
      if (connecting_) wait = connecting_;
      else connecting_ = std::make_shared<net::detail::AsyncEvent>();
    }
    // A waiter does not take over the connector's result but looks again from the top. If that
    // attempt failed, one of the waiters finds connecting_ empty and tries itself.
    if (wait) {
      co_await wait->Wait();
      continue;
    }
    std::shared_ptr<void> keep;
    errors::Result<transport::masque::IpConnPtr> ipc = co_await connect(ctx, keep);
    std::shared_ptr<Session> s;
    std::shared_ptr<net::detail::AsyncEvent> done;
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      // Clearing connecting_ and publishing session_ under one lock means that no caller can see
      // both empty after a success and start a second tunnel.
      done = std::move(connecting_);
      closed = closed_;
      if (!ipc.err() && !closed) {
        s = std::make_shared<Session>();
        s->ipc = ipc.value();
        s->keep = std::move(keep);
        session_ = s;
      }
    }
    // Has to come before the returns below, or a failed attempt would leave the waiters asleep.
    done->Set();
    if (ipc.err()) co_return ipc.err();
    // Close ran during the connect and found no session to end, so the new connection is closed
    // here.
    if (closed) {
      ipc.value()->Close();
      co_return errors::Canceled();
    }
    ++sessions_;
    rt::Spawn(rt::NewStrand(), Reader(self, s), "masque reader");
    co_return Error{};
  }
}

// Holds the outbound weakly while it waits for packets, so a running reader does not keep it
// alive; the lock after each read ends the loop once the outbound is gone.
Task<void> Masque::Reader(std::weak_ptr<Masque> weak, std::shared_ptr<Session> s) {
  for (;;) {
    transport::masque::PacketsResult p = co_await s->ipc->ReadPackets();
    auto self = weak.lock();
    if (!self) co_return;
    if (p.err()) {
      // End sets ended before it closes the connection, so a deliberate close is not logged as an
      // error.
      if (!s->ended.load()) log::Errorln("[Masque](%s) IP connection closed: %v", self->name_, p.err());
      self->End(s);
      co_return;
    }
    for (const auto& pkt : p.value()) self->stack_->Input(Packet(pkt));
  }
}

// Needs an outbound already owned by a shared_ptr, so the constructor cannot call it. The stack
// gets a weak pointer, because the outbound owns the stack and a strong one would form a cycle.
void Masque::StartStack() {
  transport::netstack::Options so;
  // Zero or a negative value gives 1280, the smallest MTU that IPv6 allows.
  so.mtu = option_.MTU > 0 ? static_cast<std::size_t>(option_.MTU) : 1280;
  std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
  stack_ = transport::netstack::Stack::New(so, nullptr, [weak](buf::Buffer b) {
    if (auto self = weak.lock()) self->Send(std::move(b));
  });
}

// The stack's packets leave in order through the current session.
void Masque::Send(buf::Buffer b) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = session_;
  }
  // A packet without a session is dropped. Otherwise a writer is started only when Push returns
  // true, and it runs until the queue is empty.
  if (!s || !s->out.Push(Bytes(b))) return;
  rt::Spawn(rt::NewStrand(), Drain(std::static_pointer_cast<Masque>(shared_from_this()), s), "masque writer");
}

Task<void> Masque::Drain(std::weak_ptr<Masque> weak, std::shared_ptr<Session> s) {
  for (;;) {
    // Everything queued goes in one write: a trip per packet was what held
    // the tunnel back.
    transport::masque::Packets ps = s->out.Take();
    if (ps.empty()) co_return;
    transport::masque::PacketsResult r = co_await s->ipc->WritePackets(std::move(ps));
    auto self = weak.lock();
    if (!self) co_return;
    if (r.err()) {
      // A closed connection ends the session and stops its queue. Any other error is logged and
      // the loop goes on to the next batch.
      if (r.err().Is(errors::NetClosed()) || r.err().Is(errors::ClosedPipe())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", self->name_, r.err());
        self->End(s);
        s->out.Stop();
        co_return;
      }
      log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", self->name_, r.err());
    } else {
      // A write can return packets meant for the sender; they enter the stack as if they had
      // arrived from the tunnel.
      for (const auto& reply : r.value()) self->stack_->Input(Packet(reply));
    }
  }
}

Task<constant::DialResult> Masque::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  // The tunnel must be up before the name is resolved, because the lookup itself may travel
  // through it.
  if (Error e = co_await run(ctx)) co_return constant::DialResult{nullptr, e};
  resolver::ResolveResult r = co_await dns_.DialAddress(ctx, *metadata, prefer_);
  if (r.err()) co_return constant::DialResult{nullptr, r.err()};
  const boost::asio::ip::address ip = r.value();
  // A context without a deadline gets 30 seconds for the TCP connect.
  TimePoint deadline = ctx->Deadline() ? *ctx->Deadline() : Clock::now() + std::chrono::seconds(30);
  auto c = co_await stack_->DialTcp({LocalFor(ip.is_v6()), 0}, {transport::netstack::IpAddr::From(ip), metadata->DstPort}, deadline);
  if (c.err()) co_return constant::DialResult{nullptr, c.err()};
  if (!c.value()) co_return constant::DialResult{nullptr, Error::New("conn is nil")};
  co_return constant::DialResult{NewConn(c.value(), *this), {}};
}

Task<constant::ListenPacketResult> Masque::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = co_await run(ctx)) co_return constant::ListenPacketResult{nullptr, e};
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  // Without a destination IP the IPv4 local address is preferred.
  const bool v6 = metadata->DstIP && Unmap(*metadata->DstIP).is_v6();
  auto u = stack_->ListenUdp({LocalFor(v6), 0});
  if (u.err()) co_return constant::ListenPacketResult{nullptr, u.err()};
  if (!u.value()) co_return constant::ListenPacketResult{nullptr, Error::New("packetConn is nil")};
  co_return constant::ListenPacketResult{NewPacketConn(u.value(), self), {}};
}

Task<Error> Masque::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await dns_.ResolveUDP(std::move(ctx), std::move(metadata), prefer_);
}

constant::ProxyInfo Masque::ProxyInfo() const {
  constant::ProxyInfo i = Base::ProxyInfo();
  i.DialerProxy = option_.DialerProxy;
  return i;
}

// Keys, certificate and prefixes are checked before the outbound is made. The dialer is set before
// the stack starts, and the resolver comes last because it needs the outbound itself.
errors::Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option) {
  MasqueOption o = option;
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::Masque);
  b.UDP = o.UDP;
  // Both belong to TCP sockets and are turned off whatever the entry says, while UDP follows the
  // entry.
  b.TFO = false;
  b.MPTCP = false;
  auto priv = transport::masque::ParsePrivateKey(o.PrivateKey);
  if (priv.err()) return {nullptr, priv.err()};
  auto pub = transport::masque::ParsePublicKey(o.PublicKey);
  if (pub.err()) return {nullptr, pub.err()};
  auto cert = transport::masque::GenerateCert(priv.value().get());
  if (cert.err()) return {nullptr, Errorf("failed to prepare TLS config: %v\n", cert.err())};
  if (o.SkipCertVerify)
    log::Warnln("[Masque](%s) skip-cert-verify is set: the service is not checked against its public key", o.Name);
  auto prefixes = o.Prefixes();
  if (prefixes.err()) return {nullptr, prefixes.err()};
  auto m = std::make_shared<Masque>(std::move(b), o, priv.value(), pub.value(), std::move(cert.value()), prefixes.value());
  m->SetDialer(m->Option().NewDialer(m->DialOptions()));
  m->StartStack();
  // Names resolved inside the tunnel, by servers reached through it.
  auto dns = TunnelDns::For(o.RemoteDnsResolve, o.Dns, m, AdapterType::Masque);
  if (dns.err()) return {nullptr, dns.err()};
  m->dns_ = std::move(dns.value());
  return {std::move(m), {}};
}

}  // namespace ostrel::outbound
