/*
 * Opens streams to the proxy server in the way the configured network asks for. Carrier layers TLS
 * and the ws, h2 or http framing over a connection it is given, while grpc and xhttp take their
 * streams from a client kept in the outbound. Those clients come back for raw connections, TLS and
 * QUIC through weak references, since a strong one would form a cycle with the outbound that owns
 * them. DialContext and DialCarrier choose between the two ways, and xhttp has its own only after
 * EnableXHTTP has succeeded.
 */
#include "core/kernel/adapter/outbound/v2ray_carrier.hpp"

#include "core/kernel/common/convert/util.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/transport/gun/gun.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::outbound {

// The two casts move different base parts of carrier: the basics here, the layers in the body. The
// second move therefore still finds its part intact.
V2rayOutbound::V2rayOutbound(BaseOption base, const BasicOption& dialing, CarrierOptions carrier, BrowserTLS browser)
    : StreamOutbound(std::move(base), dialing),
      carrier_(std::move(static_cast<CarrierBasics&>(carrier))),
      browser_(std::move(browser)) {
  // Read from carrier_, because carrier.Network has been moved from by now.
  const std::string& n = carrier_.Network;
  if (n == "ws" || n == "http" || n == "h2" || n == "grpc")
    layers_ = std::make_unique<const CarrierLayers>(std::move(static_cast<CarrierLayers&>(carrier)));
}

// Falls back to one shared empty set, so callers read fields without a null check. layers_ is set
// only in the constructor, so the reference holds as long as the outbound does.
const CarrierLayers& V2rayOutbound::Layers() const {
  static const CarrierLayers kNone;
  return layers_ ? *layers_ : kNone;
}

// An empty alpn means the option's list, so a caller cannot ask for "no ALPN" this way. The host
// is ServerName, or Server when that is empty.
transport::vmess::TLSConfig V2rayOutbound::TLSSettings(std::vector<std::string> alpn, bool reality) const {
  transport::vmess::TLSConfig t = CarrierTLS(carrier_.ServerName.empty() ? carrier_.Server : carrier_.ServerName, carrier_);
  t.NextProtos = alpn.empty() ? carrier_.ALPN : std::move(alpn);
  // Works on a copy: dropping REALITY for this one connection must not change browser_ for the
  // others.
  BrowserTLS b = browser_;
  if (!reality) b.Reality = nullptr;
  b.Apply(t);
  return t;
}

Task<V2rayOutbound::StreamResult> V2rayOutbound::Carrier(ContextPtr ctx, net::ConnPtr c) {
  const CarrierBasics& o = carrier_;
  const CarrierLayers& l = Layers();
  // Streams from GrpcCall and XHTTPTunnel have had their TLS done beneath them, in GrpcDial or the
  // XHTTP wrap step. Another layer here would nest TLS in TLS.
  if (o.Network == "grpc" || o.Network == "xhttp") co_return StreamResult{std::move(c), {}};
  if (o.Network == "ws") {
    transport::http::WebsocketConfig w;
    w.Host = o.Server;
    w.Port = std::to_string(o.Port);
    w.Path = l.WSOpts.Path;
    std::string hostHeader;
    for (const auto& [k, v] : l.WSOpts.Headers) {
      // Put into canonical form first, so that finding the Host header does not hinge on how the
      // configuration spells it.
      std::string key = transport::http::CanonicalKey(k);
      if (key == "Host") hostHeader = v;
      w.Headers.Add(key, v);
    }
    w.MaxEarlyData = l.WSOpts.MaxEarlyData;
    w.EarlyDataHeaderName = l.WSOpts.EarlyDataHeaderName;
    w.ClientFingerprint = browser_.ClientFingerprint;
    w.V2rayHttpUpgrade = l.WSOpts.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = l.WSOpts.V2rayHttpUpgradeFastOpen;
    if (o.TLS) {
      // The WebSocket upgrade is an HTTP/1.1 request, so only that protocol is offered, and
      // REALITY is left out.
      transport::vmess::TLSConfig t = TLSSettings({"http/1.1"}, false);
      // The TLS name is ServerName, then the Host header, then Server. With server a.example, no
      // ServerName and a Host header of b.example, TLSSettings gives a.example and this line turns
      // it into b.example.
      if (o.ServerName.empty() && !hostHeader.empty()) t.Host = hostHeader;
      w.TLS = true;
      w.TLSHandshake = transport::vmess::WebsocketTLSStep(std::move(t), o.Server);
    } else if (hostHeader.empty() && o.DisguiseWebsocket) {
      w.Headers.Add("Host", convert::RandHost());
      if (w.Headers.Get("User-Agent").empty()) w.Headers.Add("User-Agent", convert::RandUserAgent());
    }
    // This branch ends here because its TLS travels inside w as a handshake step; falling through
    // would run the TLS block below as well.
    transport::http::ConnResult r = co_await transport::http::StreamWebsocketConn(ctx, c, std::move(w));
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    co_return StreamResult{r.conn, {}};
  }
  // For the remaining networks TLS comes first and the framing goes on top of it. Without TLS, s
  // is simply c.
  StreamResult s{c, {}};
  if (o.TLS) {
    std::vector<std::string> alpn;
    // h2 offers only itself, whatever the option's ALPN says. Other networks leave the list empty
    // and so get the option's own.
    if (o.Network == "h2") alpn.push_back("h2");
    transport::vmess::TLSConfig t = TLSSettings(std::move(alpn), true);
    s = co_await WrapCarrierTLS(ctx, c, std::move(t));
    if (s.err()) co_return s;
  }
  if (o.Network == "h2") {
    transport::http::H2Config h;
    h.Hosts = l.H2Opts.Host;
    h.Path = l.H2Opts.Path;
    transport::http::ConnResult r = co_await transport::http::StreamH2Conn(ctx, s.value(), std::move(h));
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    co_return StreamResult{r.conn, {}};
  }
  if (o.Network == "http") {
    transport::http::HTTPConfig h;
    h.Method = l.HTTPOpts.Method;
    h.Host = o.Server;
    h.Path = l.HTTPOpts.Path;
    for (const auto& [k, v] : l.HTTPOpts.Headers) h.Headers.emplace_back(k, v);
    // Not awaited: the wrapper is made on the spot, so this branch has no error of its own to
    // report.
    co_return StreamResult{transport::http::StreamHTTPConn(s.value(), std::move(h)), {}};
  }
  co_return s;
}

namespace {

// The weak pointer is a parameter, so it lives in the coroutine's frame. The locked self stays
// there too and keeps the outbound alive until GrpcDial is done; an outbound already gone reads as
// a closed connection.
Task<errors::Result<net::ConnPtr>> GrpcConnect(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx) {
  auto self = w.lock();
  if (!self) co_return errors::NetClosed();
  co_return co_await self->GrpcDial(ctx);
}

}  // namespace

Task<errors::Result<net::ConnPtr>> V2rayOutbound::GrpcDial(ContextPtr ctx) {
  constant::DialResult d = co_await DialServer(ctx);
  if (d.err()) co_return Errorf("%s connect error: %w", addr_, d.err());
  // d now holds the tracked connection, so the Close on a failed handshake below goes through the
  // tracking as well.
  d = constant::DialResult{TrackServerConn(d.value()), {}};
  if (!carrier_.TLS) co_return errors::Result<net::ConnPtr>{d.value(), {}};
  std::vector<std::string> alpn{"h2"};
  transport::vmess::TLSConfig t = TLSSettings(std::move(alpn), true);
  StreamResult s = co_await WrapCarrierTLS(ctx, d.value(), std::move(t));
  if (s.err()) {
    d.value()->Close();
    co_return s.err();
  }
  // The check needs a tls::Conn to ask and is skipped under REALITY. A server that settles on
  // http/1.1 is refused here, with the stream closed, before the gRPC pool can speak HTTP/2 to it.
  auto* tc = dynamic_cast<tls::Conn*>(s.value().get());
  if (tc && !browser_.Reality && tc->NegotiatedProtocol() != "h2") {
    Error e = Errorf("http2: unexpected ALPN protocol %s, want %s", tc->NegotiatedProtocol(), std::string("h2"));
    s.value()->Close();
    co_return Errorf("%s connect error: %w", addr_, e);
  }
  co_return errors::Result<net::ConnPtr>{s.value(), {}};
}

// Made on demand under the lock, so that concurrent first calls share one client. The constructor
// could not do it, as shared_from_this needs an outbound already owned by a shared_ptr.
std::shared_ptr<transport::gun::Client> V2rayOutbound::GrpcClient() {
  std::lock_guard lk(grpcMu_);
  if (grpc_) return grpc_;
  const CarrierBasics& o = carrier_;
  const CarrierLayers& l = Layers();
  transport::gun::Config g;
  g.ServiceName = l.GrpcOpts.GrpcServiceName;
  g.UserAgent = l.GrpcOpts.GrpcUserAgent;
  g.Host = o.ServerName.empty() ? addr_ : o.ServerName;
  g.TLS = o.TLS;
  // Zero or a negative number leaves the default of gun::Config in place.
  if (l.GrpcOpts.PingInterval > 0) g.PingInterval = std::chrono::seconds(l.GrpcOpts.PingInterval);
  std::weak_ptr<V2rayOutbound> weak = std::static_pointer_cast<V2rayOutbound>(shared_from_this());
  // Captures g by value, since the maker outlives this call and may run again for further
  // connections.
  transport::gun::Client::Maker maker = [weak, g] {
    transport::gun::DialFunc dial = [weak](ContextPtr ctx) { return GrpcConnect(weak, std::move(ctx)); };
    return std::make_shared<transport::gun::Transport>(std::move(dial), g);
  };
  int maxConnections = l.GrpcOpts.MaxConnections;
  const int minStreams = l.GrpcOpts.MinStreams, maxStreams = l.GrpcOpts.MaxStreams;
  // With no limits configured the pool is held to one connection. Any non-zero limit passes all
  // three through untouched: max-streams 8 alone leaves maxConnections at 0.
  if (maxConnections == 0 && minStreams == 0 && maxStreams == 0) maxConnections = 1;
  grpc_ = std::make_shared<transport::gun::Client>(std::move(maker), maxConnections, minStreams, maxStreams);
  return grpc_;
}

// Dial takes no context and is not awaited, so the error slot stays empty here; a connection that
// fails later has to show itself on the stream.
Task<constant::DialResult> V2rayOutbound::GrpcCall(ContextPtr) { co_return constant::DialResult{GrpcClient()->Dial(), {}}; }

namespace {

// The transport hooks of the XHTTP client: the outbound's own dial and TLS
// step, reached through a weak reference so that transports never keep the
// outbound alive.
Task<errors::Result<net::ConnPtr>> XHTTPDial(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx);
Task<errors::Result<net::ConnPtr>> XHTTPWrap(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx, net::ConnPtr c, bool h2);

// Takes the place of an HTTP/3 transport that the settings rule out. Every round trip answers with
// the stored error, so the outbound can still be set up and only the use of HTTP/3 fails.
class H3Unavailable final : public transport::xhttp::RoundTripper {
 public:
  explicit H3Unavailable(Error e) : err_(std::move(e)) {}
  Task<errors::Result<transport::xhttp::RoundTripResponse>> RoundTrip(transport::xhttp::RoundTripRequest) override { co_return err_; }

 private:
  Error err_;
};

}  // namespace

// Leaves the dial error without a "connect error" prefix, which XHTTPTunnel puts on whatever its
// client returns.
Task<errors::Result<net::ConnPtr>> V2rayOutbound::XHTTPRawDial(ContextPtr ctx) {
  constant::DialResult d = co_await DialServer(ctx);
  if (d.err()) co_return errors::Result<net::ConnPtr>{nullptr, d.err()};
  co_return errors::Result<net::ConnPtr>{TrackServerConn(d.value()), {}};
}

// Hands c back untouched without TLS, which is why EnableXHTTP can install the wrap hook in every
// case. When h2 is false the list stays empty and TLSSettings uses the option's ALPN.
Task<errors::Result<net::ConnPtr>> V2rayOutbound::XHTTPWrapTLS(ContextPtr ctx, net::ConnPtr c, bool h2) {
  if (!carrier_.TLS) co_return errors::Result<net::ConnPtr>{c, {}};
  std::vector<std::string> alpn;
  if (h2) alpn.push_back("h2");
  transport::vmess::TLSConfig t = TLSSettings(std::move(alpn), true);
  co_return co_await WrapCarrierTLS(ctx, c, std::move(t));
}

namespace {
Task<errors::Result<net::ConnPtr>> XHTTPDial(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx) {
  auto self = w.lock();
  if (!self) co_return errors::NetClosed();
  co_return co_await self->XHTTPRawDial(ctx);
}
Task<errors::Result<net::ConnPtr>> XHTTPWrap(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx, net::ConnPtr c, bool h2) {
  auto self = w.lock();
  if (!self) co_return errors::NetClosed();
  co_return co_await self->XHTTPWrapTLS(ctx, c, h2);
}
}  // namespace

namespace {

// Keeps "not configured" apart from "configured with zeros". ReuseConfig is filled by position, so
// the order of these values must follow its fields. The keep-alive period is not among them and
// goes through KeepAliveOf.
std::optional<transport::xhttp::ReuseConfig> ReuseOf(const std::optional<XHTTPReuseSettings>& r) {
  if (!r) return std::nullopt;
  return transport::xhttp::ReuseConfig{r->MaxConcurrency, r->MaxConnections, r->CMaxReuseTimes, r->HMaxRequestTimes,
                            r->HMaxReusableSecs};
}

// A missing block gives zero. A negative period is passed on as it is, and XHTTPDialQUIC turns it
// into 0.
Duration KeepAliveOf(const std::optional<XHTTPReuseSettings>& r) {
  return r ? Duration(std::chrono::seconds(r->HKeepAlivePeriod)) : Duration{};
}

// The caller picks the host, because the fallbacks differ between uplink and downlink; it replaces
// whatever host x brought along.
transport::xhttp::Config ConfigOf(const XHTTPOptions& x, std::string host) {
  transport::xhttp::Config cfg(x);
  cfg.Host = std::move(host);
  cfg.Reuse = ReuseOf(x.ReuseSettings);
  return cfg;
}

Task<errors::Result<transport::quic::QuicConnPtr>> XHTTPQuic(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx, std::string addr,
                                                   transport::vmess::TLSConfig t, ECHConfigPtr ech, Duration keepAlive) {
  auto self = w.lock();
  if (!self) co_return errors::NetClosed();
  co_return co_await self->XHTTPDialQUIC(ctx, std::move(addr), std::move(t), std::move(ech), keepAlive);
}

// HTTP/3 transports: QUIC to addr with TLS t, which must be there and may
// not be REALITY.
transport::xhttp::H3Maker H3Over(std::weak_ptr<V2rayOutbound> weak, std::string addr, bool tls, bool reality,
                                 transport::vmess::TLSConfig t, ECHConfigPtr ech) {
  // Both conditions are tested when a transport is made, not when H3Over is called, so a profile
  // that never uses HTTP/3 is not rejected for them.
  return [weak, addr, tls, reality, t, ech](Duration keepAlive) -> transport::xhttp::RoundTripperPtr {
    if (!tls) return std::make_shared<H3Unavailable>(Error::New("xhttp HTTP/3 requires TLS"));
    if (reality) return std::make_shared<H3Unavailable>(Error::New("xhttp HTTP/3 does not support reality"));
    return transport::xhttp::NewH3Transport([weak, addr, t, ech, keepAlive](ContextPtr ctx) {
      return XHTTPQuic(weak, std::move(ctx), addr, t, ech, keepAlive);
    });
  };
}

// The outbound's dialer as the source of QUIC sockets.
class OutboundPacketDialer final : public quicdial::PacketDialer {
 public:
  explicit OutboundPacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rAddrPort) override {
    return d_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }

 private:
  constant::DialerPtr d_;
};

// Holds self across the dial, as GrpcConnect does; the downlink's hooks differ from the main ones
// in carrying their own address and TLS settings.
Task<errors::Result<net::ConnPtr>> XHTTPDownDial(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx, std::string addr) {
  auto self = w.lock();
  if (!self) co_return errors::NetClosed();
  co_return co_await self->XHTTPDialAddr(ctx, addr);
}

Task<errors::Result<net::ConnPtr>> XHTTPDownWrap(std::weak_ptr<V2rayOutbound> w, ContextPtr ctx, net::ConnPtr c,
                                                 transport::vmess::TLSConfig t) {
  auto self = w.lock();
  if (!self) co_return errors::NetClosed();
  co_return co_await self->XHTTPWrapWith(ctx, c, std::move(t));
}

}  // namespace

// Goes to addr through the dialer itself, since download-settings may name another server than the
// outbound's. The error names that address.
Task<errors::Result<net::ConnPtr>> V2rayOutbound::XHTTPDialAddr(ContextPtr ctx, std::string addr) {
  constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", addr);
  if (d.err()) co_return Errorf("%s connect error: %w", addr, d.err());
  co_return errors::Result<net::ConnPtr>{TrackServerConn(d.value()), {}};
}

Task<errors::Result<net::ConnPtr>> V2rayOutbound::XHTTPWrapWith(ContextPtr ctx, net::ConnPtr c, transport::vmess::TLSConfig t) {
  co_return co_await WrapCarrierTLS(ctx, c, std::move(t));
}

Task<errors::Result<transport::quic::QuicConnPtr>> V2rayOutbound::XHTTPDialQUIC(ContextPtr ctx, std::string addr,
                                                                     transport::vmess::TLSConfig t, ECHConfigPtr ech,
                                                                     Duration keepAlive) {
  // Replaces any ALPN the caller's settings carry: the downlink passes its general list, which
  // need not contain h3.
  t.NextProtos = {"h3"};
  auto [std, serr] = transport::vmess::ToStdConfig(t);
  if (serr) co_return Errorf("%s connect error: %w", addr, serr);
  transport::quic::Config qc;
  // 300'000 ms is five minutes without traffic.
  qc.maxIdleTimeoutMs = 300'000;
  qc.maxStreamsBidi = 0;  // the server opens no streams to us
  // The cast is to an unsigned type, so a negative duration would wrap round to a huge number; it
  // becomes 0 instead. A period of 15 s gives 15000.
  qc.keepAliveMs = keepAlive < Duration::zero()
                       ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive).count());
  transport::quic::TlsClientConfig tls = quicdial::ClientTLS(std);
  if (ech) tls.echConfigs = ech->GetEncryptedClientHelloConfigList;
  // QUIC sockets come from the same dialer as the TCP connections, so both follow the outbound's
  // dialing settings.
  auto pd = std::make_shared<OutboundPacketDialer>(dialer_);
  auto [r, err] = co_await quicdial::DialQuic(ctx, addr, DialOptions(), pd, tls, qc, true, RouteTrail());
  if (err) co_return Errorf("%s connect error: %w", addr, err);
  co_return errors::Result<transport::quic::QuicConnPtr>{r.conn, {}};
}

// Needs x.DownloadSettings to be present, which EnableXHTTP checks, and a cfg already filled,
// because the downlink starts as a copy of it. Settings that the download block leaves out come
// from the outbound.
errors::Result<transport::xhttp::TransportMaker> V2rayOutbound::XHTTPDownload(const XHTTPOptions& x,
                                                                              transport::xhttp::Config& cfg,
                                                                              Duration keepAlive) {
  const CarrierBasics& o = carrier_;
  const XHTTPDownloadSettings& d = *x.DownloadSettings;
  // Each value falls back by itself. A block with only the server dl.example, under an outbound on
  // port 443, leads to dl.example on port 443 with the outbound's TLS choice.
  const std::string server = d.Server.value_or(o.Server);
  const int port = d.Port.value_or(o.Port);
  const bool dtls = d.TLS.value_or(o.TLS);
  // An empty list counts as absent, so ALPN can be replaced but not cleared. The optional values
  // differ: a ServerName present but empty overrides the outbound's, and the TLS host then becomes
  // the downlink server.
  const std::vector<std::string> dalpn = d.ALPN.empty() ? o.ALPN : d.ALPN;
  const std::string serverName = d.ServerName.value_or(o.ServerName);
  BrowserTLS browser = browser_;
  browser.ClientFingerprint = d.ClientFingerprint.value_or(browser_.ClientFingerprint);
  // Without a block of its own the downlink keeps the outbound's ECH, and likewise REALITY below.
  // A block that does not parse ends the setup with its error.
  if (d.ECHOpts) {
    auto [ech, err] = d.ECHOpts->Parse();
    if (err) return {nullptr, err};
    browser.ECH = ech;
  }
  if (d.RealityOpts) {
    auto [reality, err] = d.RealityOpts->Parse();
    if (err) return {nullptr, err};
    browser.Reality = reality;
  }
  transport::vmess::TLSConfig t;
  t.Host = !serverName.empty() ? serverName : server;
  t.SkipCertVerify = d.SkipCertVerify.value_or(o.SkipCertVerify);
  t.FingerPrint = d.Fingerprint.value_or(o.Fingerprint);
  t.Certificate = d.Certificate.value_or(o.Certificate);
  t.PrivateKey = d.PrivateKey.value_or(o.PrivateKey);
  t.NextProtos = dalpn;
  browser.Apply(t);
  // HTTP/3 gets settings without REALITY. The flag given to H3Over still tells whether REALITY was
  // configured, so it is refused there rather than silently dropped.
  transport::vmess::TLSConfig h3 = t;
  h3.Reality = nullptr;
  // Copied before cfg.DownloadConfig is set, so the downlink's configuration does not carry a
  // downlink from here.
  auto down = std::make_shared<transport::xhttp::Config>(cfg);
  // Worked out afresh, because cfg.Host may already be the main server's name. With no host or
  // server name set anywhere and a downlink server of dl.example, the host is dl.example.
  down->Host = d.Host ? *d.Host : !x.Host.empty() ? x.Host : !serverName.empty() ? serverName : server;
  if (d.Path) down->Path = *d.Path;
  // Download headers replace the whole set; the two are not merged.
  if (!d.Headers.empty()) down->Headers = d.Headers;
  if (d.ReuseSettings) down->Reuse = ReuseOf(d.ReuseSettings);
  // The period goes with the block that supplied the reuse limits. A download block that has
  // reuse-settings but no period gets that block's value, not the uplink's.
  const Duration downKeepAlive = d.ReuseSettings ? KeepAliveOf(d.ReuseSettings) : keepAlive;
  cfg.DownloadConfig = down;
  std::weak_ptr<V2rayOutbound> weak = std::static_pointer_cast<V2rayOutbound>(shared_from_this());
  const std::string addr = JoinServerPort(server, port);
  transport::xhttp::H3Maker downH3 = H3Over(weak, addr, dtls, browser.Reality != nullptr, h3, browser.ECH);
  transport::xhttp::TransportMaker maker = [weak, addr, dtls, t, dalpn, downKeepAlive, downH3] {
    transport::xhttp::DialRawFunc dial = [weak, addr](ContextPtr ctx) { return XHTTPDownDial(weak, std::move(ctx), addr); };
    transport::xhttp::WrapTLSFunc wrap;
    // Without TLS the hook stays empty, whereas the main transport's hook makes that choice inside
    // XHTTPWrapTLS.
    if (dtls) wrap = [weak, t](ContextPtr ctx, net::ConnPtr c, bool h2) {
      // The captured t is const in this lambda and serves every connection, so the ALPN is changed
      // on a copy. When h2 is false, t keeps the downlink's own list.
      transport::vmess::TLSConfig cfg = t;
      if (h2) cfg.NextProtos = {"h2"};
      return XHTTPDownWrap(weak, std::move(ctx), std::move(c), std::move(cfg));
    };
    return transport::xhttp::NewTransport(std::move(dial), std::move(wrap), downH3, dalpn, downKeepAlive);
  };
  return {std::move(maker), {}};
}

// Call it only once a shared_ptr owns the outbound, or shared_from_this throws. Each error returns
// before xhttp_ is assigned, so a failed call leaves the earlier state, and without a client
// DialCarrier makes a plain server connection.
Error V2rayOutbound::EnableXHTTP(const XHTTPOptions& x) {
  const CarrierBasics& o = carrier_;
  transport::xhttp::Config cfg = ConfigOf(x, !x.Host.empty() ? x.Host : !o.ServerName.empty() ? o.ServerName : o.Server);
  const Duration keepAlive = KeepAliveOf(x.ReuseSettings);
  std::weak_ptr<V2rayOutbound> weak = std::static_pointer_cast<V2rayOutbound>(shared_from_this());
  const bool tls = o.TLS, reality = browser_.Reality != nullptr;
  transport::xhttp::H3Maker mainH3 = H3Over(weak, addr_, tls, reality, TLSSettings({"h3"}, false), browser_.ECH);
  transport::xhttp::TransportMaker maker = [weak, alpn = o.ALPN, keepAlive, mainH3] {
    transport::xhttp::H3Maker h3 = mainH3;
    transport::xhttp::DialRawFunc dial = [weak](ContextPtr ctx) { return XHTTPDial(weak, std::move(ctx)); };
    transport::xhttp::WrapTLSFunc wrap = [weak](ContextPtr ctx, net::ConnPtr c, bool h2) {
      return XHTTPWrap(weak, std::move(ctx), std::move(c), h2);
    };
    return transport::xhttp::NewTransport(std::move(dial), std::move(wrap), std::move(h3), alpn, keepAlive);
  };
  transport::xhttp::TransportMaker downMaker;
  if (x.DownloadSettings) {
    if (x.Mode == "stream-one") return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
    // Has to come before NewClient, because it writes the downlink into cfg, which is moved away
    // there.
    auto [m, err] = XHTTPDownload(x, cfg, keepAlive);
    if (err) return err;
    downMaker = std::move(m);
  }
  auto [client, err] = transport::xhttp::Client::NewClient(std::move(cfg), std::move(maker), std::move(downMaker), reality);
  if (err) return err;
  xhttp_ = std::move(client);
  return {};
}

// Does not test xhttp_; both callers do so before they get here.
Task<constant::DialResult> V2rayOutbound::XHTTPTunnel(ContextPtr ctx) {
  auto [conn, err] = co_await xhttp_->Dial(ctx);
  if (err) co_return constant::DialResult{nullptr, Errorf("%s connect error: %w", addr_, err)};
  co_return constant::DialResult{conn, {}};
}

Task<constant::DialResult> V2rayOutbound::DialCarrier(ContextPtr ctx) {
  if (carrier_.Network == "grpc") co_return co_await GrpcCall(ctx);
  if (carrier_.Network == "xhttp" && xhttp_) co_return co_await XHTTPTunnel(ctx);
  co_return co_await DialServer(ctx);
}

Task<constant::DialResult> V2rayOutbound::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  const bool xhttp = carrier_.Network == "xhttp" && xhttp_;
  if (carrier_.Network != "grpc" && !xhttp) co_return co_await StreamOutbound::DialContext(ctx, metadata);
  // Keeps the outbound alive across the waits below.
  auto self = shared_from_this();
  // This path does not go through StreamOutbound::DialContext, so the loop check is made here,
  // before any stream is opened.
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  constant::DialResult d;
  if (xhttp) d = co_await XHTTPTunnel(ctx);
  else d = co_await GrpcCall(ctx);
  if (d.err()) co_return d;
  StreamResult s = co_await StreamConnContext(ctx, d.value(), *metadata);
  if (s.err()) {
    // d still holds the tunnel when the protocol step fails, and closing it here keeps it from
    // being left open.
    d.value()->Close();
    co_return constant::DialResult{nullptr, s.err()};
  }
  co_return constant::DialResult{NewConn(std::move(s.value()), *this), {}};
}

// The pointer is copied under the lock and closed after its release, so grpcMu_ is not held while
// the client shuts down. Either client may be missing, if no gRPC call was made or XHTTP was not
// enabled.
Error V2rayOutbound::Close() {
  std::shared_ptr<transport::gun::Client> g;
  {
    std::lock_guard lk(grpcMu_);
    g = grpc_;
  }
  if (g) g->Close();
  if (xhttp_) xhttp_->Close();
  return {};
}

}  // namespace ostrel::outbound
