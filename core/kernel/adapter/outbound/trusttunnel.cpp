/*
 * Turns a proxy entry into an outbound whose TCP streams and UDP flows run over a shared pool of
 * client connections. NewTrustTunnel installs the dialer and then starts the pool before it hands
 * the outbound out, since both request paths go straight to the pool. The pool opens its
 * connections through a callback into DialH2 or DialH3, picked once by the Quic option. That
 * callback holds the outbound weakly, because the outbound owns the pool, and a dial begun after
 * the outbound is gone fails as closed.
 */
#include "core/kernel/adapter/outbound/trusttunnel.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"

namespace ostrel::outbound {

// The squashed bases put their keys on the same level as the entry's own. SNI, ALPN and CWND, read
// further down, are not fields of TrustTunnelOption itself but come from those bases.
OSTREL_DESCRIBE(TrustTunnelOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::trusttunnel::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &TrustTunnelOption::Name, "proxy:name");
  f.Field("Server", &TrustTunnelOption::Server, "proxy:server");
  f.Field("Port", &TrustTunnelOption::Port, "proxy:port");
  f.Field("UserName", &TrustTunnelOption::UserName, "proxy:username,omitempty");
  f.Field("Password", &TrustTunnelOption::Password, "proxy:password,omitempty");
  f.Base<TLSClientOption>("TLSClientOption", "proxy:,squash");
  f.Field("UDP", &TrustTunnelOption::UDP, "proxy:udp,omitempty");
  f.Field("HealthCheck", &TrustTunnelOption::HealthCheck, "proxy:health-check,omitempty");
  f.Field("Quic", &TrustTunnelOption::Quic, "proxy:quic,omitempty");
  f.Field("MaxConnections", &TrustTunnelOption::MaxConnections, "proxy:max-connections,omitempty");
  f.Field("MinStreams", &TrustTunnelOption::MinStreams, "proxy:min-streams,omitempty");
  f.Field("MaxStreams", &TrustTunnelOption::MaxStreams, "proxy:max-streams,omitempty");
}

TrustTunnel::TrustTunnel(BaseOption base, TrustTunnelOption option, ECHConfigPtr ech)
    : Base(std::move(base)), option_(std::move(option)), ech_(std::move(ech)) {}

// pool_ is still null when StartPool failed, as when NewTrustTunnel drops a half-built outbound.
TrustTunnel::~TrustTunnel() {
  if (pool_) pool_->Close();
}

// pool_ stays set after this, so the destructor closes the same pool once more.
Error TrustTunnel::Close() {
  if (pool_) pool_->Close();
  return {};
}

// Needs an outbound that a shared_ptr already owns, because shared_from_this fails before that;
// the constructor therefore cannot do this work. The caller's options are the starting point:
// fields assigned here overwrite theirs, and the others pass through unchanged.
Error TrustTunnel::StartPool(transport::trusttunnel::ClientOptions o) {
  std::weak_ptr<TrustTunnel> weak = std::static_pointer_cast<TrustTunnel>(shared_from_this());
  const bool quic = option_.Quic;
  // A strong pointer here would close a cycle from outbound to pool to callback and back, and none
  // of them would be freed. The weak pointer is copied into the dial's own coroutine frame, so a
  // running dial does not depend on this lambda.
  o.dial = [weak, quic](std::vector<std::string> alpn) {
    return quic ? DialH3(weak, std::move(alpn)) : DialH2(weak, std::move(alpn));
  };
  o.server = addr_;
  o.username = option_.UserName;
  o.password = option_.Password;
  o.alpn = option_.ALPN;
  o.quic = quic;
  o.healthCheck = option_.HealthCheck;
  o.maxConnections = option_.MaxConnections;
  o.minStreams = option_.MinStreams;
  o.maxStreams = option_.MaxStreams;
  auto [pool, err] = transport::trusttunnel::PoolClient::New(std::move(o));
  if (err) return err;
  pool_ = std::move(pool);
  return {};
}

Task<errors::Result<transport::trusttunnel::h2::SessionPtr>> TrustTunnel::DialH2(std::weak_ptr<TrustTunnel> weak,
                                                                       std::vector<std::string> alpn) {
  // The lock keeps the outbound alive across the waits below, so option_, dialer_ and addr_ stay
  // valid even if the last outside owner lets go in the middle of a dial.
  auto self = weak.lock();
  if (!self) co_return errors::NetClosed();
  // The callback carries no request context, so cancelling one request does not end the dial of a
  // connection that others may share.
  ContextPtr ctx = Context::Background();
  constant::DialResult d = co_await self->dialer_->DialContext(ctx, "tcp", self->addr_);
  if (d.err()) co_return d.err();
  d = constant::DialResult{self->TrackServerConn(d.value()), {}};
  transport::vmess::TLSConfig t = CarrierTLS(self->option_.SNI, self->option_);
  t.NextProtos = std::move(alpn);
  t.ClientFingerprint = self->option_.ClientFingerprint;
  BrowserTLS{self->option_.ClientFingerprint, self->ech_, nullptr}.Apply(t);
  transport::vmess::TLSResult r = co_await transport::vmess::StreamTLSConn(ctx, d.value(), std::move(t));
  // No HTTP/2 session exists yet to take over the connection, so a failed handshake has to close
  // it here.
  if (r.err) {
    d.value()->Close();
    co_return r.err;
  }
  // Prior knowledge: HTTP/2 right after the handshake, whatever ALPN said.
  transport::http::h2::Options ho;
  co_return errors::Result<transport::trusttunnel::h2::SessionPtr>{transport::http::h2::NewClient(r.conn, ho), {}};
}

Task<errors::Result<transport::trusttunnel::h2::SessionPtr>> TrustTunnel::DialH3(std::weak_ptr<TrustTunnel> weak,
                                                                       std::vector<std::string> alpn) {
  auto self = weak.lock();
  if (!self) co_return errors::NetClosed();
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = self->option_.SNI;
  cfg->InsecureSkipVerify = self->option_.SkipCertVerify;
  cfg->NextProtos = std::move(alpn);
  tls::Option topt;
  topt.TLSConfig = cfg;
  topt.Fingerprint = self->option_.Fingerprint;
  topt.Certificate = self->option_.Certificate;
  topt.PrivateKey = self->option_.PrivateKey;
  // Errors in the TLS settings end the dial here, before the QUIC connection is attempted. The
  // handshake uses the returned config, not cfg.
  auto [done, terr] = tls::GetTLSConfig(std::move(topt));
  if (terr) co_return terr;
  transport::quic::Config q;
  q.maxIdleTimeoutMs = 74'000;
  q.initialMaxStreamData = 131'072;
  transport::quic::TlsClientConfig qtls = quicdial::ClientTLS(done);
  if (self->ech_) qtls.echConfigs = self->ech_->GetEncryptedClientHelloConfigList;
  auto [r, err] = co_await quicdial::DialQuic(Context::Background(), self->addr_, self->DialOptions(),
                                              quicdial::PacketsOf(self->dialer_), std::move(qtls), q, true,
                                              self->RouteTrail());
  if (err) co_return err;
  quicdial::SetCongestionController(*r.conn, self->option_.CongestionController, self->option_.CWND,
                                    self->option_.BBRProfile);
  auto s = co_await transport::http3::NewStreamClient(r.conn);
  // Without a stream client nothing would use the QUIC connection, so it is closed; s then carries
  // the error back to the pool.
  if (s.err()) (void)r.conn->CloseWithError(0x100, "");
  co_return s;
}

// The pool returns its stream without being awaited, so the request's context has nothing to bound
// and stays unnamed. The loop check comes first, so a looping request takes no stream.
Task<constant::DialResult> TrustTunnel::DialContext(ContextPtr, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  errors::Result<net::ConnPtr> c = pool_->Dial(metadata->RemoteAddress());
  if (c.err()) co_return constant::DialResult{nullptr, c.err()};
  co_return constant::DialResult{NewConn(std::move(c.value()), *this), {}};
}

Task<constant::ListenPacketResult> TrustTunnel::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<TrustTunnel>(shared_from_this());
  // The name is resolved before the pool is asked, so a failed lookup opens no flow.
  if (Error e = co_await ResolveUDP(ctx, metadata))
    co_return constant::ListenPacketResult{nullptr, Errorf("can't resolve ip: %w", e)};
  errors::Result<net::PacketConnPtr> pc = pool_->ListenPacket();
  if (pc.err()) co_return constant::ListenPacketResult{nullptr, pc.err()};
  co_return constant::ListenPacketResult{NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc.value())), self),
                                         {}};
}

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  constant::ProxyInfo i = Base::ProxyInfo();
  i.DialerProxy = option_.DialerProxy;
  return i;
}

errors::Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option) {
  TrustTunnelOption o = option;
  // The fallback to the server's name must precede the move of o into the outbound, since both
  // dial paths read the stored SNI.
  if (o.SNI.empty()) o.SNI = o.Server;
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::TrustTunnel);
  b.UDP = o.UDP;
  auto [ech, eerr] = o.ECHOpts.Parse();
  if (eerr) return {nullptr, eerr};
  // The base options and the ECH settings are taken from o before this move empties it. The dialer
  // below is therefore built from the outbound's own copy.
  auto t = std::make_shared<TrustTunnel>(std::move(b), std::move(o), std::move(ech));
  t->SetDialer(t->Option().NewDialer(t->DialOptions()));
  if (Error e = t->StartPool()) return {nullptr, e};
  return {std::move(t), {}};
}

}  // namespace ostrel::outbound
