/*
 * Builds the client side of a Trojan proxy: it turns a profile entry into an outbound and puts the
 * protocol's layers on a carrier connection. NewTrojan fills defaults and parses the optional
 * security settings before it constructs the object, so a bad entry fails there and not at dial
 * time. Each stream then goes through Open, which adds TLS or WebSocket where the carrier lacks
 * it, then the optional Shadowsocks layer, then the request header. TCP and UDP take the same path
 * and differ only in the command byte and in who dials the carrier.
 */
#include "core/kernel/adapter/outbound/trojan.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(TrojanOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::trojan::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &TrojanOption::Name, "proxy:name");
  f.Field("Server", &TrojanOption::Server, "proxy:server");
  f.Field("Port", &TrojanOption::Port, "proxy:port");
  f.Field("ALPN", &TrojanOption::ALPN, "proxy:alpn,omitempty");
  f.Field("SNI", &TrojanOption::SNI, "proxy:sni,omitempty");
  f.Field("SkipCertVerify", &TrojanOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &TrojanOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &TrojanOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &TrojanOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("UDP", &TrojanOption::UDP, "proxy:udp,omitempty");
  f.Field("Network", &TrojanOption::Network, "proxy:network,omitempty");
  f.Field("ECHOpts", &TrojanOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("RealityOpts", &TrojanOption::RealityOpts, "proxy:reality-opts,omitempty");
  f.Field("GrpcOpts", &TrojanOption::GrpcOpts, "proxy:grpc-opts,omitempty");
  f.Field("WSOpts", &TrojanOption::WSOpts, "proxy:ws-opts,omitempty");
  f.Field("SSOpts", &TrojanOption::SSOpts, "proxy:ss-opts,omitempty");
  f.Field("ClientFingerprint", &TrojanOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
}

namespace {

// The carrier settings a gRPC call needs: TLS always, with the SNI as the
// server name and the call's host.
CarrierOptions TrojanCarrier(const TrojanOption& o) {
  // Used beyond gRPC too: Open picks its branch by Network and takes the WebSocket port from here,
  // and StreamTLS builds its base settings from the same object.
  CarrierOptions c;
  c.Server = o.Server;
  c.Port = o.Port;
  c.Network = o.Network;
  c.TLS = true;
  c.SkipCertVerify = o.SkipCertVerify;
  c.Fingerprint = o.Fingerprint;
  c.Certificate = o.Certificate;
  c.PrivateKey = o.PrivateKey;
  c.ServerName = o.SNI;
  c.GrpcOpts = o.GrpcOpts;
  c.WSOpts = o.WSOpts;
  return c;
}

}  // namespace

// The key is derived from the password once, here, and Open sends that same key_ on each stream. A
// null ssCipher means no Shadowsocks layer.
Trojan::Trojan(BaseOption base, const TrojanOption& option, ECHConfigPtr ech, RealityConfigPtr reality,
               std::shared_ptr<const transport::shadowsocks::Method> ssCipher)
    : V2rayOutbound(std::move(base), option, TrojanCarrier(option), BrowserTLS{option.ClientFingerprint, ech, reality}),
      kept_{option.SNI, option.SSOpts},
      alpn_(option.ALPN),
      key_(transport::trojan::HexKey(option.Password)),
      ssCipher_(std::move(ssCipher)) {}

// A list in the entry replaces the caller's default outright, without merging: with alpn set to h2
// alone, a default of h2 and http/1.1 becomes just h2.
transport::vmess::TLSConfig Trojan::StreamTLS(std::vector<std::string> defaultALPN) const {
  // The carrier's settings hold the entry's certificate keys.
  transport::vmess::TLSConfig t = CarrierTLS(kept_.SNI, carrier_);
  t.ClientFingerprint = browser_.ClientFingerprint;
  t.NextProtos = alpn_ ? *alpn_ : std::move(defaultALPN);
  // Reality is passed as null on purpose, so this applies ECH only; the plain TLS branch of Open
  // adds Reality itself and the WebSocket branch goes without.
  BrowserTLS{browser_.ClientFingerprint, browser_.ECH, nullptr}.Apply(t);
  return t;
}

// The layer order is part of the protocol: the header must be written last, through every layer
// below it. A failure returns a null stream and Open does not close c itself, so the caller still
// has to.
Task<Trojan::StreamResult> Trojan::Open(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata,
                                        std::uint8_t command) {
  net::ConnPtr s;
  if (carrier_.Network == "ws") {
    const WSOptions& ws = Layers().WSOpts;
    transport::http::WebsocketConfig w;
    w.Host = kept_.SNI;
    w.Port = std::to_string(carrier_.Port);
    w.Path = ws.Path;
    for (const auto& [k, v] : ws.Headers) w.Headers.Add(transport::http::CanonicalKey(k), v);
    w.TLS = true;
    // The WebSocket upgrade is an HTTP/1.1 exchange, so only http/1.1 is offered by default; a
    // server that chose h2 could not answer it.
    w.TLSHandshake = transport::vmess::WebsocketTLSStep(StreamTLS({"http/1.1"}), kept_.SNI);
    w.MaxEarlyData = ws.MaxEarlyData;
    w.EarlyDataHeaderName = ws.EarlyDataHeaderName;
    w.ClientFingerprint = browser_.ClientFingerprint;
    w.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
    transport::http::ConnResult r = co_await transport::http::StreamWebsocketConn(ctx, c, std::move(w));
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    s = r.conn;
  } else if (carrier_.Network == "grpc") {
    s = c;  // the call's HTTP/2 connection is inside TLS already
  } else {
    transport::vmess::TLSConfig t = StreamTLS({"h2", "http/1.1"});
    // Reality is applied to an empty config and only that field is copied over, which leaves the
    // fingerprint and ECH already set in t untouched.
    transport::vmess::TLSConfig withReality;
    BrowserTLS{"", nullptr, browser_.Reality}.Apply(withReality);
    t.Reality = withReality.Reality;
    transport::vmess::TLSResult r = co_await transport::vmess::StreamTLSConn(ctx, c, std::move(t));
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    s = r.conn;
  }
  // Wrapping before the header is written puts the header itself, not just the payload, inside the
  // Shadowsocks layer.
  if (ssCipher_) s = transport::shadowsocks::NewConn(std::move(s), ssCipher_);
  std::vector<std::uint8_t> target = serializesSocksAddr(metadata);
  if (target.empty()) co_return StreamResult{nullptr, Errorf("%s connect error: %s", addr_, "invalid destination")};
  auto done = ContextGuard(ctx, s);
  Error e = co_await transport::trojan::WriteHeader(*s, key_, command, target);
  // The guard gets a pointer to the error and may change it, so it has to finish before e is
  // tested.
  done(&e);
  if (e) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, e)};
  co_return StreamResult{s, {}};
}

Task<Trojan::StreamResult> Trojan::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                     const constant::Metadata& metadata) {
  // c must be an established carrier; for gRPC it must be the call's stream, since Open adds no
  // TLS there.
  co_return co_await Open(ctx, c, metadata, transport::trojan::CommandTCP);
}

Task<constant::ListenPacketResult> Trojan::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Needs an object owned by a shared_ptr, as NewTrojan makes it. Holding self keeps the outbound
  // alive while the coroutine is suspended.
  auto self = std::static_pointer_cast<Trojan>(shared_from_this());
  // Resolving comes before dialing, so a failed lookup costs no connection to the server.
  if (Error e = co_await ResolveUDP(ctx, metadata))
    co_return constant::ListenPacketResult{nullptr, Errorf("can't resolve ip: %w", e)};
  constant::DialResult d = co_await DialCarrier(ctx);
  if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
  StreamResult s = co_await Open(ctx, d.value(), *metadata, transport::trojan::CommandUDP);
  if (s.err()) {
    // The carrier was dialed here, so it is closed here when the layers on top fail.
    d.value()->Close();
    co_return constant::ListenPacketResult{nullptr, s.err()};
  }
  // All datagrams of this socket share the one stream opened with the UDP command.
  auto pc = std::make_shared<transport::trojan::PacketConn>(s.value());
  co_return constant::ListenPacketResult{NewPacketConn(pc, self), {}};
}

errors::Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption o = option;
  // Must precede construction: the SNI is copied into the carrier's server name and is also the
  // WebSocket host.
  if (o.SNI.empty()) o.SNI = o.Server;
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::Trojan);
  b.UDP = o.UDP;
  auto [reality, rerr] = o.RealityOpts.Parse();
  if (rerr) return {nullptr, rerr};
  auto [ech, eerr] = o.ECHOpts.Parse();
  if (eerr) return {nullptr, eerr};
  // Stays null unless the layer is enabled, which is what makes Open skip it.
  std::shared_ptr<const transport::shadowsocks::Method> ss;
  if (o.SSOpts.Enabled) {
    auto [cipher, cerr] = transport::trojan::LayerCipher(o.SSOpts.Method, o.SSOpts.Password);
    if (cerr) return {nullptr, cerr};
    ss = std::move(cipher);
  }
  return {std::make_shared<Trojan>(std::move(b), o, std::move(ech), std::move(reality), std::move(ss)), {}};
}

}  // namespace ostrel::outbound
