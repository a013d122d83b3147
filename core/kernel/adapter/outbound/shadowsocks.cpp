/*
 * Carries TCP streams and UDP flows to a Shadowsocks server, optionally inside a plug-in's
 * carrier. NewShadowSocks checks the options and settles the carrier once per outbound. For each
 * stream, DialServer supplies the connection to the server and StreamConnContext lays the carrier
 * and then the cipher over it, with the target address leading the request. ListenPacketContext
 * uses a UDP socket of its own or, with UDP over TCP, that same stream path. The kcptun client and
 * the TLS plug-in step are set after construction, so the outbound must not be dialled before
 * NewShadowSocks returns.
 */
#include "core/kernel/adapter/outbound/shadowsocks.hpp"

#include "core/kernel/adapter/outbound/plugin_opts.hpp"
#include "core/kernel/adapter/outbound/ss_tls_plugins.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/transport/gost/relay.hpp"
#include "core/kernel/transport/http/h1.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/simpleobfs/obfs.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(ShadowSocksOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &ShadowSocksOption::Name, "proxy:name");
  f.Field("Server", &ShadowSocksOption::Server, "proxy:server");
  f.Field("Port", &ShadowSocksOption::Port, "proxy:port");
  f.Base<transport::shadowsocks::Settings>("Settings", "proxy:,squash");
  f.Field("UDP", &ShadowSocksOption::UDP, "proxy:udp,omitempty");
  f.Field("Plugin", &ShadowSocksOption::Plugin, "proxy:plugin,omitempty");
  f.Field("PluginOpts", &ShadowSocksOption::PluginOpts, "proxy:plugin-opts,omitempty");
  f.Field("UDPOverTCP", &ShadowSocksOption::UDPOverTCP, "proxy:udp-over-tcp,omitempty");
  f.Field("UDPOverTCPVersion", &ShadowSocksOption::UDPOverTCPVersion, "proxy:udp-over-tcp-version,omitempty");
  f.Field("ClientFingerprint", &ShadowSocksOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
}

OSTREL_DESCRIBE(simpleObfsOption, f) {
  f.Field("Mode", &simpleObfsOption::Mode, "obfs:mode,omitempty");
  f.Field("Host", &simpleObfsOption::Host, "obfs:host,omitempty");
}

OSTREL_DESCRIBE(v2rayObfsOption, f) {
  f.Field("Mode", &v2rayObfsOption::Mode, "obfs:mode");
  f.Field("Host", &v2rayObfsOption::Host, "obfs:host,omitempty");
  f.Field("Path", &v2rayObfsOption::Path, "obfs:path,omitempty");
  f.Field("TLS", &v2rayObfsOption::TLS, "obfs:tls,omitempty");
  f.Field("ECHOpts", &v2rayObfsOption::ECHOpts, "obfs:ech-opts,omitempty");
  f.Field("Fingerprint", &v2rayObfsOption::Fingerprint, "obfs:fingerprint,omitempty");
  f.Field("Certificate", &v2rayObfsOption::Certificate, "obfs:certificate,omitempty");
  f.Field("PrivateKey", &v2rayObfsOption::PrivateKey, "obfs:private-key,omitempty");
  f.Field("Headers", &v2rayObfsOption::Headers, "obfs:headers,omitempty");
  f.Field("SkipCertVerify", &v2rayObfsOption::SkipCertVerify, "obfs:skip-cert-verify,omitempty");
  f.Field("Mux", &v2rayObfsOption::Mux, "obfs:mux,omitempty");
  f.Field("V2rayHttpUpgrade", &v2rayObfsOption::V2rayHttpUpgrade, "obfs:v2ray-http-upgrade,omitempty");
  f.Field("V2rayHttpUpgradeFastOpen", &v2rayObfsOption::V2rayHttpUpgradeFastOpen,
          "obfs:v2ray-http-upgrade-fast-open,omitempty");
}

ShadowSocks::ShadowSocks(BaseOption base, const ShadowSocksOption& option, transport::shadowsocks::MethodPtr method,
                         std::string obfsMode, simpleObfsOption obfs, std::optional<transport::v2rayplugin::Option> v2ray)
    : StreamOutbound(std::move(base), option),
      settings_(option),
      uot_(option.UDPOverTCP),
      uotVersion_(option.UDPOverTCPVersion),
      method_(std::move(method)) {
  // Other modes, such as an empty one or "kcptun", leave obfs_ null, and StreamConnContext then
  // goes on to the TLS plug-in step if there is one.
  if (obfsMode == "tls" || obfsMode == "http" || obfsMode == "websocket")
    obfs_ = std::make_unique<ObfsLayer>(ObfsLayer{std::move(obfsMode), std::move(obfs), std::move(v2ray)});
}

// Layers are added from the outside in: carrier, optional multiplexer, cipher. On failure this
// method does not close c itself; a caller that dialled it does so, as ListenPacketContext shows.
Task<ShadowSocks::StreamResult> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  const ObfsLayer* obfs = obfs_.get();
  // The two simple forms just wrap the connection here, while the WebSocket form below awaits its
  // set-up. For addr_ "server:8388" the HTTP form is given port "8388".
  if (obfs && obfs->mode == "tls") c = transport::simpleobfs::NewTLSObfs(std::move(c), obfs->obfs.Host);
  else if (obfs && obfs->mode == "http") c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfs->obfs.Host, PortOf(addr_));
  else if (obfs && obfs->mode == "websocket" && obfs->v2ray) {
    transport::http::ConnResult r = co_await transport::v2rayplugin::NewV2rayObfs(ctx, c, *obfs->v2ray);
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    c = r.conn;
    // The multiplexer runs inside the WebSocket carrier, so it can be added only once that carrier
    // is up.
    if (obfs->gostMux) {
      auto [m, err] = transport::gost::NewMuxConn(c);
      if (err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, err)};
      c = m;
    }
  } else if (tlsPlugin_) {
    auto r = co_await tlsPlugin_(ctx, c);
    if (r.err()) co_return StreamResult{nullptr, r.err()};
    c = r.value();
  }

  std::vector<std::uint8_t> target;
  // For UDP over TCP the server is asked for a reserved name instead of the real destination. The
  // target is a SOCKS5 domain address: type byte, length byte, name, and two zero bytes for the
  // port, so a name of 10 characters would give 14 bytes.
  if (metadata.NetWork == constant::NetWork::UDP && uot_) {
    std::string_view magic = uotVersion_ == 1 ? transport::uot::kMagicAddressV1 : transport::uot::kMagicAddressV2;
    std::string t;
    t += static_cast<char>(transport::socks5::AtypDomainName);
    t += static_cast<char>(magic.size());
    t += magic;
    t.append(2, '\0');
    target.assign(t.begin(), t.end());
  } else {
    target = serializesSocksAddr(metadata);
    // A SOCKS5 domain address stores the name's length in one byte, so a name above 255 bytes
    // can't be expressed.
    if (target.empty()) co_return StreamResult{nullptr, Error::New("destination host too long")};
  }
  // Looked up on the carrier before the cipher covers it. NewConn gets a copy of c, so early stays
  // valid and the context guard below can still use c. If the carrier's handshake is still
  // pending, the request is left to go with the first payload and no empty write is made.
  auto* early = net::FindCapability<net::EarlyHandshake>(c.get());
  net::ConnPtr ss = transport::shadowsocks::NewConn(c, method_, std::move(target));
  // Behind a TLS plug-in the request goes out with the first payload.
  if (tlsPlugin_ || (early && early->NeedHandshake())) co_return StreamResult{ss, {}};
  // The immediate form: the request goes out now, under the context.
  auto done = ContextGuard(ctx, c);
  // An empty payload makes the cipher layer send the target address by itself.
  IoResult w = co_await ss->Write({});
  Error err = w.err();
  // The guard is handed a pointer to err, so it must finish before err is checked.
  done(&err);
  if (err) co_return StreamResult{nullptr, err};
  co_return StreamResult{ss, {}};
}

// Without kcptun this is the plain stream dial. With it, the connection is a stream opened on the
// outbound's one kcptun client, and kcptunSocket serves as its way to get a UDP socket.
Task<constant::DialResult> ShadowSocks::DialServer(ContextPtr ctx) {
  if (!kcptunClient_) co_return co_await StreamOutbound::DialServer(ctx);
  // The callback holds a strong reference, so the outbound stays alive as long as the callback
  // does.
  auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  // Named, not a temporary of the co_await (g++ 12 may destroy those twice).
  transport::kcptun::DialFunc dial = [self](ContextPtr c) { return self->kcptunSocket(std::move(c)); };
  errors::Result<net::ConnPtr> s = co_await kcptunClient_->OpenStream(ctx, std::move(dial));
  if (s.err()) co_return constant::DialResult{nullptr, Errorf("%s connect error: %w", addr_, s.err())};
  co_return constant::DialResult{s.value(), {}};
}

// A fresh UDP socket towards the server for a new KCP session.
Task<transport::kcptun::PacketDial> ShadowSocks::kcptunSocket(ContextPtr ctx) {
  errors::Result<ServerSocket> s = co_await ListenTowardsServer(std::move(ctx));
  if (s.err()) co_return transport::kcptun::PacketDial{nullptr, net::Addr{}, s.err()};
  co_return transport::kcptun::PacketDial{s.value().pc, s.value().server, {}};
}

// The kcptun client outlives single dials, so it is ended here; without one there is nothing to
// close.
Error ShadowSocks::Close() {
  if (kcptunClient_) kcptunClient_->Close();
  return {};
}

// With UDP over TCP the flow is a stream to the server that carries packets; otherwise each packet
// is encrypted by itself and sent from a fresh socket. Both forms need the destination resolved.
Task<constant::ListenPacketResult> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (uot_) {
    constant::DialResult d = co_await DialServer(ctx);
    if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
    // StreamConnContext picks the reserved name only if metadata says the network is UDP;
    // otherwise it would ask for the real destination as a plain stream.
    StreamResult s = co_await StreamConnContext(ctx, d.value(), *metadata);
    if (s.err()) {
      d.value()->Close();
      co_return constant::ListenPacketResult{nullptr, s.err()};
    }
    // The stream is already open at this point, so a failed lookup has to close it.
    if (Error e = co_await Base::ResolveUDP(ctx, metadata)) {
      s.value()->Close();
      co_return constant::ListenPacketResult{nullptr, e};
    }
    // Read after ResolveUDP so that a destination resolved there is seen; if there is still none,
    // an empty address is passed on.
    std::optional<net::Addr> dest = metadata->UDPAddr();
    net::PacketConnPtr pc = transport::uot::NewClientConn(s.value(), uotVersion_, dest ? *dest : net::Addr{});
    co_return constant::ListenPacketResult{NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), self), {}};
  }
  // Resolving before the socket is opened means a failed lookup leaves nothing to close.
  if (Error e = co_await Base::ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  errors::Result<ServerSocket> s = co_await ListenTowardsServer(std::move(ctx));
  if (s.err()) co_return constant::ListenPacketResult{nullptr, s.err()};
  net::PacketConnPtr spc = transport::shadowsocks::NewClientPacketConn(s.value().pc, method_, s.value().server);
  co_return constant::ListenPacketResult{NewPacketConn(std::move(spc), self), {}};
}

// Problems found here fail the creation of the outbound and not its first dial. The cipher is
// checked first, then the plug-in's options, then the UDP over TCP version, and the object is
// built only when all have passed.
errors::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  std::string addr = JoinServerPort(option.Server, option.Port);
  auto [method, err] = transport::shadowsocks::NewMethod(option.Cipher, option.Password);
  if (err) return {nullptr, Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, err)};

  std::string obfsMode;
  simpleObfsOption obfs;
  std::optional<transport::v2rayplugin::Option> v2ray;
  bool gostMux = false;
  transport::kcptun::ClientPtr kcptunClient;
  if (option.Plugin == "obfs") {
    if (!option.PluginOpts.IsNull()) {
      if (Error e = PluginOptsDecoder().Decode(option.PluginOpts, obfs))
        return {nullptr, Errorf("ss %s initialize obfs error: %w", addr, e)};
    }
    // Also reached when no options were given, so the mode left in obfs by default must pass this
    // check too.
    if (obfs.Mode != "tls" && obfs.Mode != "http")
      return {nullptr, Error::New(Sprintf("ss %s obfs mode error: %s", addr, obfs.Mode))};
    obfsMode = obfs.Mode;
  } else if (option.Plugin == "v2ray-plugin" || option.Plugin == "gost-plugin") {
    // The GOST plug-in is the same WebSocket carrier, multiplexed by smux.
    bool gost = option.Plugin == "gost-plugin";
    v2rayObfsOption o;
    // Set before decoding, so options that name no host keep this default.
    o.Host = kDefaultObfsHost;
    if (!option.PluginOpts.IsNull()) {
      if (Error e = PluginOptsDecoder().Decode(option.PluginOpts, o))
        return {nullptr, Errorf("ss %s initialize %s error: %w", addr, option.Plugin, e)};
    }
    if (o.Mode != "websocket") return {nullptr, Error::New(Sprintf("ss %s obfs mode error: %s", addr, o.Mode))};
    obfsMode = o.Mode;
    transport::v2rayplugin::Option v;
    v.Host = o.Host;
    v.Path = o.Path;
    v.Headers = o.Headers;
    // At most one of the two multiplexers is on. With mux set, v2ray-plugin gives v.Mux true and
    // gostMux false; gost-plugin gives the reverse, and StreamConnContext then adds the
    // multiplexer itself.
    v.Mux = o.Mux && !gost;
    gostMux = o.Mux && gost;
    // A plain HTTP upgrade in place of WebSocket framing, for either plug-in.
    v.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
    v.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
    if (o.TLS) {
      transport::vmess::TLSConfig t = CarrierTLS(o.Host, o);
      // A Host header in any letter case replaces the TLS host, while v.Host keeps the configured
      // one. With host "a.example" and a header "host: b.example", t.Host becomes "b.example" and
      // v.Host stays "a.example".
      for (const auto& [k, val] : o.Headers)
        if (transport::http::CanonicalKey(k) == "Host") t.Host = val;
      // The WebSocket upgrade used here is an HTTP/1.1 exchange, so the TLS handshake must not
      // settle on HTTP/2.
      t.NextProtos = {"http/1.1"};
      // The built configuration is thrown away; the call serves to report bad TLS settings now and
      // not at the first dial.
      if (auto [cfg, terr] = transport::vmess::ToStdConfig(t); terr)
        return {nullptr, Errorf("ss %s initialize %s error: %w", addr, option.Plugin, terr)};
      auto [ech, eerr] = o.ECHOpts.Parse();
      if (eerr) return {nullptr, Errorf("ss %s initialize %s error: %w", addr, option.Plugin, eerr)};
      BrowserTLS browser;
      browser.ECH = ech;
      browser.Apply(t);
      v.TLS = true;
      // Takes t by move, so the changes to it, including those of browser.Apply, must come before
      // this line.
      v.TLSHandshake = transport::vmess::WebsocketTLSStep(std::move(t), o.Host);
    }
    v2ray = std::move(v);
  } else if (option.Plugin == "kcptun") {
    kcpTunOption o;
    if (!option.PluginOpts.IsNull()) {
      if (Error e = PluginOptsDecoder().Decode(option.PluginOpts, o))
        return {nullptr, Errorf("ss %s initialize kcptun-plugin error: %w", addr, e)};
    }
    // This name selects no layer in StreamConnContext, because kcptun sits below the stream and is
    // reached through DialServer.
    obfsMode = "kcptun";
    kcptunClient = transport::kcptun::NewClient(o);
  }
  // Called whatever the plug-in is, including names that no branch above matched.
  auto [tlsPlugin, perr] = TLSPluginLayer(option, addr);
  if (perr) return {nullptr, perr};

  // A copy, because the effective settings may differ from the configured ones and the constructor
  // must see the adjusted values.
  ShadowSocksOption opt = option;
  // With kcptun, UDP always goes over TCP.
  if (kcptunClient) opt.UDPOverTCP = true;
  // Zero counts as unset and becomes 1; 2 is kept and 3 is refused. The check applies even when
  // UDP over TCP is off.
  if (opt.UDPOverTCPVersion == 0) opt.UDPOverTCPVersion = 1;
  if (opt.UDPOverTCPVersion != 1 && opt.UDPOverTCPVersion != 2)
    return {nullptr, Error::New(Sprintf("ss %s unknown udp over tcp protocol version: %d", addr, opt.UDPOverTCPVersion))};

  BaseOption b = opt.Base(opt.Name, addr, AdapterType::Shadowsocks);
  b.UDP = opt.UDP;
  auto ss = std::make_shared<ShadowSocks>(std::move(b), opt, std::move(method), std::move(obfsMode), std::move(obfs),
                                          std::move(v2ray));
  // obfs_ is null unless the mode was one of the three that the constructor accepts.
  if (ss->obfs_) ss->obfs_->gostMux = gostMux;
  ss->kcptunClient_ = std::move(kcptunClient);
  ss->tlsPlugin_ = std::move(tlsPlugin);
  return {std::move(ss), {}};
}

}  // namespace ostrel::outbound
