/*
 * Runs a Hysteria 2 proxy client on top of one QUIC client object. NewHysteria2 checks the whole
 * entry and gives the client a dial function, which either dials the server directly, hopping
 * between ports if a list is given, or meets it through a realm. Both ways end in DialQuicServer
 * and differ in the address and in the PacketDialer that supplies the UDP socket. DialContext and
 * ListenPacketContext then just ask the client for a stream or a flow, so they need an outbound
 * that NewHysteria2 has finished.
 */
#include "core/kernel/adapter/outbound/hysteria2.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/mbps.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/adapter/outbound/quic_server.hpp"
#include "core/kernel/component/realm/realm.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(Hysteria2Option, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::hysteria2::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &Hysteria2Option::Name, "proxy:name");
  f.Field("Server", &Hysteria2Option::Server, "proxy:server");
  f.Field("Port", &Hysteria2Option::Port, "proxy:port,omitempty");
  f.Field("Ports", &Hysteria2Option::Ports, "proxy:ports,omitempty");
  f.Field("HopInterval", &Hysteria2Option::HopInterval, "proxy:hop-interval,omitempty");
  f.Field("Password", &Hysteria2Option::Password, "proxy:password,omitempty");
  f.Field("SNI", &Hysteria2Option::SNI, "proxy:sni,omitempty");
  f.Field("ECHOpts", &Hysteria2Option::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("SkipCertVerify", &Hysteria2Option::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &Hysteria2Option::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &Hysteria2Option::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &Hysteria2Option::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ALPN", &Hysteria2Option::ALPN, "proxy:alpn,omitempty");
}

// The interval is looked at only when there are ports, so a malformed interval without a port list
// gives no error.
errors::Result<HopSettings> ParseHysteria2Hopping(std::string_view ports, std::string_view interval) {
  HopSettings h;
  if (ports.empty()) return {std::move(h), Error{}};
  auto [ranges, err] = utils::NewUnsignedRanges<std::uint16_t>(ports);
  if (err) return err;
  ranges.Range([&](std::uint16_t p) {
    h.ports.push_back(p);
    return true;
  });
  if (h.ports.empty()) return {std::move(h), Error{}};
  auto [iv, ierr] = utils::NewUnsignedRanges<std::uint64_t>(interval);
  if (ierr) return ierr;
  std::uint64_t lo = 0, hi = 0;
  // Only the first range counts, and its ends may come in either order. Without a range both
  // bounds stay 0.
  if (iv.Len() > 0) {
    lo = std::min(iv.Ranges()[0].Start(), iv.Ranges()[0].End());
    hi = std::max(iv.Ranges()[0].Start(), iv.Ranges()[0].End());
  }
  // Zero means the default of 30, and 1 to 4 are raised to 5. Bounds 3 and 10 thus give 5 to 10,
  // and bounds 0 and 60 give 30 to 60.
  if (lo == 0) lo = 30;
  else if (lo < 5) lo = 5;
  h.minSeconds = lo;
  // Raising the lower bound can carry it past the upper one: bounds 0 and 10 make it 30, so the
  // upper becomes 30 too and maxSeconds is never below minSeconds.
  h.maxSeconds = std::max(hi, lo);
  return {std::move(h), Error{}};
}

namespace {

// Opens the UDP socket of one QUIC attempt through the outbound's dialer,
// with the obfuscation and, for a port list, the hopping socket around it.
class Hy2PacketDialer final : public quicdial::PacketDialer {
 public:
  Hy2PacketDialer(constant::DialerPtr d, transport::hysteria2::Obfuscation obfs, HopSettings hop)
      : dialer_(std::move(d)), obfs_(std::move(obfs)), hop_(std::move(hop)) {}

  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rap) override {
    // Without a port list, or without a server IP to combine the ports with, one plain socket is
    // opened and gets the full wrapper.
    if (hop_.ports.empty() || !rap.Addr) {
      auto [pc, err] = co_await dialer_->ListenPacket(ctx, network, address, rap);
      if (err) co_return err;
      co_return constant::ListenPacketResult(obfs_.Wrap(std::move(pc)), Error{});
    }
    std::vector<net::Addr> servers;
    // Every hop target is the same IP with a port from the list; the port in rap is not added.
    for (auto p : hop_.ports) servers.push_back(net::Addr::Udp(*rap.Addr, p));
    auto d = dialer_;
    // This function and the interval one go to the hopping socket, so they capture copies and do
    // not depend on the lifetime of this dialer object.
    auto open = [d, rap]() { return OpenServerSocket(d, rap); };
    std::uint64_t lo = hop_.minSeconds, hi = hop_.maxSeconds;
    auto interval = [lo, hi]() -> Duration {
      // Both bounds can be drawn: for 5 to 10 the remainder by 6 is 0 to 5, which gives 5 to 10
      // seconds. Equal bounds skip the draw.
      std::uint64_t s = lo + (hi > lo ? transport::hysteria::RandomUint32() % (hi - lo + 1) : 0);
      return std::chrono::seconds(s);
    };
    // Each hop's socket gets the Salamander; Gecko sees whole QUIC packets.
    auto [h, err] =
        co_await transport::hysteria::HopPacketConn::New(std::move(servers), interval, open, obfs_.salamander);
    if (err) co_return err;
    co_return constant::ListenPacketResult(obfs_.WrapGecko(h), Error{});
  }

 private:
  constant::DialerPtr dialer_;
  transport::hysteria2::Obfuscation obfs_;
  HopSettings hop_;
};

// The rendezvous service's connections, through the outbound's dialer (held
// by the task).
Task<constant::DialResult> DialService(constant::DialerPtr dialer, ContextPtr ctx, std::string address) {
  co_return co_await dialer->DialContext(std::move(ctx), "tcp", std::move(address));
}

// The socket a rendezvous punched, handed to the one QUIC attempt it was
// opened for.
class PunchedDialer final : public quicdial::PacketDialer {
 public:
  PunchedDialer(net::PacketConnPtr pc, transport::hysteria2::Obfuscation obfs) : pc_(std::move(pc)), obfs_(std::move(obfs)) {}
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr, std::string, std::string, constant::AddrPort) override {
    // Taking the pointer out makes the socket single use: a second call finds null and fails
    // instead of sharing one socket between two connections.
    net::PacketConnPtr pc = std::exchange(pc_, nullptr);
    if (!pc) co_return Error::New("realm: the punched socket is already in use");
    co_return constant::ListenPacketResult(obfs_.Wrap(std::move(pc)), Error{});
  }

 private:
  net::PacketConnPtr pc_;
  transport::hysteria2::Obfuscation obfs_;
};

// Meeting the server through its realm: this socket's public addresses by
// STUN, the server's from the rendezvous service, a few datagrams each way
// to open both NATs, then QUIC on the same socket.
struct RealmDial {
  // Read-only once built and shared by the dials. NewHysteria2 fills in quic last, as a template
  // that each dial copies.
  std::shared_ptr<realm::Service> service;
  std::string token, realmID;
  std::vector<std::string> stun;
  constant::DialerPtr dialer;
  transport::hysteria2::Obfuscation obfs;
  std::shared_ptr<const QuicServerDial> quic;
};

// kRealmTimeout limits the context given to the socket opening, the STUN lookups and the
// rendezvous call. The other two are read deadlines, set on the socket itself.
constexpr auto kRealmStunWait = std::chrono::seconds(2);
constexpr auto kRealmPunchWait = std::chrono::seconds(3);
constexpr auto kRealmTimeout = std::chrono::seconds(20);

// The mapped addresses of pc by the STUN servers that answer in time.
Task<std::vector<std::string>> DiscoverAddresses(ContextPtr ctx, const net::PacketConnPtr& pc,
                                                 const std::vector<std::string>& servers) {
  // The random IDs tie answers to requests: a datagram with an ID not listed here is skipped
  // without being counted.
  std::vector<realm::StunTxID> sent;
  for (const auto& server : servers) {
    auto [to, err] = co_await realm::StunServerAddr(ctx, server, pc->LocalAddr(), resolver::ProxyHostResolver.Load());
    if (err) {
      log::Warnln("[Hysteria2 realm] resolve STUN server %s: %s", server, err.Text());
      continue;
    }
    realm::StunTxID tx;
    RAND_bytes(tx.data(), static_cast<int>(tx.size()));
    auto req = realm::StunRequest(tx);
    co_await pc->WriteTo(std::as_bytes(std::span(req)), to);
    sent.push_back(tx);
  }
  std::vector<std::string> found;
  std::vector<std::byte> b(2048);
  (void)pc->SetReadDeadline(Clock::now() + kRealmStunWait);
  // The deadline set once above covers all the answers together. With no request sent the loop
  // does not read at all.
  for (std::size_t answered = 0; answered < sent.size();) {
    net::PacketReadResult r = co_await pc->ReadFrom(b);
    if (r.err) break;
    auto m = realm::StunMapped(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), r.n));
    if (!m || std::find(sent.begin(), sent.end(), m->first) == sent.end()) continue;
    ++answered;
    if (std::find(found.begin(), found.end(), m->second.String()) == found.end()) found.push_back(m->second.String());
  }
  (void)pc->SetReadDeadline(TimePoint{});
  if (found.size() > 8) found.resize(8);
  co_return found;
}

// The rendezvous error's own message, else the status and body.
std::string RealmFailure(const realm::Service::Reply& r) {
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object is
  // false. Status 503 with the body busy then reads "503 busy", while a negative status gives the
  // body alone.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
  return r.status < 0 ? r.body : std::to_string(r.status) + " " + r.body;
}

// Each call opens its own socket and goes through all the steps again. STUN, punching and QUIC
// must share that socket, because a NAT mapping belongs to its local port. Once it is open, the
// failure returns before the hand-over to PunchedDialer close it and cancel the context.
Task<errors::Result<transport::quic::QuicConnPtr>> DialThroughRealm(std::shared_ptr<const RealmDial> d) {
  using R = errors::Result<transport::quic::QuicConnPtr>;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRealmTimeout);
  auto [pc, perr] = co_await d->dialer->ListenPacket(ctx, "udp", "", constant::AddrPort{});
  if (perr) {
    cancel();
    co_return R(perr);
  }
  std::vector<std::string> mine = co_await DiscoverAddresses(ctx, pc, d->stun);
  if (mine.empty()) {
    cancel();
    pc->Close();
    co_return R(Errorf("realm %s: no STUN server told this client's public address", d->realmID));
  }
  // The pair is new for each attempt. It goes out with the request, then builds our punch and
  // recognises the server's.
  const std::string nonce = realm::RandomHex(16), key = realm::RandomHex(32);
  nlohmann::json body = {{"addresses", mine}, {"nonce", nonce}, {"obfs", key}};
  realm::Service::Reply reply =
      co_await d->service->Call(ctx, "POST", "/v1/" + d->realmID + "/connect", d->token, body.dump());
  std::vector<net::Addr> peers;
  // Entries that are not strings or do not parse are dropped, so a 200 reply can still leave peers
  // empty; that case has its own message below.
  if (reply.status == 200) {
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    if (j.is_object() && j.contains("addresses") && j["addresses"].is_array())
      for (const auto& a : j["addresses"])
        if (a.is_string())
          if (auto p = realm::ParsePeerAddress(a.get<std::string>())) peers.push_back(*p);
  }
  if (peers.empty()) {
    cancel();
    pc->Close();
    if (reply.status == 200) co_return R(Errorf("realm %s: the server named no address", d->realmID));
    co_return R(Errorf("realm %s: connect: %s", d->realmID, RealmFailure(reply)));
  }
  // Our datagrams open this side's NAT; the server's punch, which only we
  // can read, tells which of its addresses reaches us.
  const std::vector<std::uint8_t> punch = realm::PunchPacket(nonce, key);
  std::optional<net::Addr> chosen;
  std::vector<std::byte> b(2048);
  const auto until = Clock::now() + kRealmPunchWait;
  // Each round sends the punch to all peers and then reads for up to 100 ms, so an unanswered
  // attempt makes about thirty rounds in 3 seconds. Repeating matters because a datagram can be
  // lost or arrive before the other NAT is open.
  while (!chosen && Clock::now() < until) {
    for (const auto& p : peers) co_await pc->WriteTo(std::as_bytes(std::span(punch)), p);
    (void)pc->SetReadDeadline(std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    for (;;) {
      net::PacketReadResult r = co_await pc->ReadFrom(b);
      if (r.err) break;
      if (realm::IsPunch(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), r.n), nonce, key)) {
        // The address the punch really came from is used, even if the service did not list it.
        chosen = r.addr;
        break;
      }
    }
  }
  (void)pc->SetReadDeadline(TimePoint{});
  cancel();
  // The template is copied because the address and the packet dialer belong to this attempt alone.
  // If no punch was heard, the first listed address is still tried.
  auto q = std::make_shared<QuicServerDial>(*d->quic);
  q->address = (chosen ? *chosen : peers.front()).String();
  q->pd = std::make_shared<PunchedDialer>(pc, d->obfs);
  co_return co_await DialQuicServer(q);
}

}  // namespace

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria2::~Hysteria2() { (void)Close(); }

Error Hysteria2::Close() {
  // The client is null when NewHysteria2 returned an error before its last step and the half-built
  // outbound is destroyed.
  if (client_) client_->Close();
  return {};
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.DialerProxy;
  return i;
}

Task<constant::DialResult> Hysteria2::DialContext(ContextPtr, MetadataPtr metadata) {
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  auto [c, err] = co_await client_->DialTCP(metadata->RemoteAddress());
  if (err) co_return err;
  co_return constant::DialResult(NewConn(c, *this), Error{});
}

Task<constant::ListenPacketResult> Hysteria2::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // This reference keeps the outbound alive across the awaits below.
  auto self = std::static_pointer_cast<Hysteria2>(shared_from_this());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return Errorf("can't resolve ip: %w", e);
  auto [s, err] = co_await client_->ListenUDP();
  if (err) co_return err;
  if (!s) co_return Error::New("packetConn is nil");
  co_return constant::ListenPacketResult(NewPacketConn(packet::NewThreadSafePacketConn(s), self), Error{});
}

// The outbound is made first because its dial options produce the dialer that the packet dialer
// and the realm parts need. The client is attached last, once every setting has passed.
errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  const Hysteria2Option& o = option;
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::Hysteria2);
  b.UDP = true;
  b.TFO = false;
  b.MPTCP = false;
  auto h = std::make_shared<Hysteria2>(std::move(b), o);
  h->SetDialer(o.NewDialer(h->DialOptions()));

  auto [obfs, oerr] = transport::hysteria2::NewObfuscation(o);
  if (oerr) return oerr;

  tls::Config tc;
  tc.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  tc.InsecureSkipVerify = o.SkipCertVerify;
  // A list left out means h3, while an empty list that was given stays empty.
  tc.NextProtos = o.ALPN ? *o.ALPN : std::vector<std::string>{"h3"};
  if (Error e = tls::GetTLSConfig(tc, o.Fingerprint, o.Certificate, o.PrivateKey)) return e;
  auto [ech, eerr] = o.ECHOpts.Parse();
  if (eerr) return eerr;

  transport::quic::Config qc;
  transport::hysteria2::ApplyReceiveWindows(o, qc);
  qc.maxIdleTimeoutMs = 30'000;
  // A keep-alive every 10 seconds fits well inside the 30-second idle limit, so a quiet connection
  // stays open even if one is lost.
  qc.keepAliveMs = 10'000;
  qc.maxDatagramFrameSize = 65535;

  auto [hop, herr] = ParseHysteria2Hopping(o.Ports, o.HopInterval);
  if (herr) return herr;
  // Port 0 passes only with a port list, which also makes the front() below valid.
  if (o.Port == 0 && hop.ports.empty()) return Error::New("invalid port");
  std::shared_ptr<RealmDial> rd;
  if (o.RealmOpts.Enable) {
    if (!hop.ports.empty()) return Error::New("realm and port hopping are mutually exclusive");
    const auto& r = o.RealmOpts;
    // The service's TLS settings are checked now, as the server's are.
    tls::Config rtc;
    rtc.ServerName = r.SNI;
    rtc.InsecureSkipVerify = r.SkipCertVerify;
    rtc.NextProtos = r.ALPN;
    if (Error e = tls::GetTLSConfig(rtc, r.Fingerprint, r.Certificate, r.PrivateKey))
      return Errorf("create control client: %w", e);
    rd = std::make_shared<RealmDial>();
    // The service's connect function captures the dialer and not h: a reference to h inside the
    // client that h owns could keep both alive for good.
    constant::DialerPtr dialer = h->Dialer();
    rd->service = std::make_shared<realm::Service>(
        r.ServerURL, realm::HttpSettings{r.SNI, r.SkipCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN},
        [dialer](ContextPtr ctx, std::string address) { return DialService(dialer, std::move(ctx), std::move(address)); });
    if (!rd->service->Valid()) return Errorf("create control client: invalid server url %q", r.ServerURL);
    rd->token = r.Token;
    rd->realmID = r.RealmID;
    rd->stun = r.STUNServers;
    rd->dialer = dialer;
    rd->obfs = obfs;
  }

  auto args = std::make_shared<QuicServerDial>();
  args->address = JoinServerPort(o.Server, o.Port ? o.Port : hop.ports.front());
  args->opts = h->DialOptions();
  args->pd = std::make_shared<Hy2PacketDialer>(h->Dialer(), obfs, hop);
  args->tls = quicdial::ClientTLS(std::make_shared<tls::Config>(tc));
  if (ech) args->tls.echConfigs = ech->GetEncryptedClientHelloConfigList;
  args->cfg = qc;
  args->trail = h->RouteTrail();

  transport::hysteria2::ClientConfig cc;
  cc.password = o.Password;
  cc.sendBps = utils::StringToBps(o.Up);
  cc.recvBps = utils::StringToBps(o.Down);
  cc.udpMtu = o.UdpMTU ? static_cast<std::size_t>(o.UdpMTU) : 1197;
  if (rd) {
    // In realm mode args is only the template: DialThroughRealm replaces its address and packet
    // dialer.
    rd->quic = args;
    cc.dial = [rd]() { return DialThroughRealm(rd); };
  } else {
    cc.dial = [args]() { return DialQuicServer(args); };
  }
  // Copies are captured because option refers to the caller's struct, while the function below
  // runs on later connections.
  std::int64_t cwnd = o.CWND;
  std::string profile = o.BBRProfile;
  cc.bbr = [cwnd, profile](transport::quic::QuicConn& c) { quicdial::SetCongestionController(c, "bbr", cwnd, profile); };
  h->client_ = transport::hysteria2::Client::New(std::move(cc));
  return {std::move(h), Error{}};
}

}  // namespace ostrel::outbound
