#include "core/kernel/adapter/outbound/v2ray_carrier.hpp"

#include "core/kernel/common/convert/util.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/gun/gun.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::outbound {

V2rayOutbound::V2rayOutbound(BaseOption base, const BasicOption& dialing, CarrierOptions carrier, BrowserTLS browser)
    : StreamOutbound(std::move(base), dialing), carrier_(std::move(carrier)), browser_(std::move(browser)) {}

vmess::TLSConfig V2rayOutbound::TLSSettings(std::vector<std::string> alpn, bool reality) const {
  vmess::TLSConfig t;
  t.Host = carrier_.ServerName.empty() ? carrier_.Server : carrier_.ServerName;
  t.SkipCertVerify = carrier_.SkipCertVerify;
  t.FingerPrint = carrier_.Fingerprint;
  t.Certificate = carrier_.Certificate;
  t.PrivateKey = carrier_.PrivateKey;
  t.NextProtos = alpn.empty() ? carrier_.ALPN : std::move(alpn);
  BrowserTLS b = browser_;
  if (!reality) b.Reality = nullptr;
  b.Apply(t);
  return t;
}

Task<V2rayOutbound::StreamResult> V2rayOutbound::Carrier(ContextPtr ctx, net::ConnPtr c) {
  const CarrierOptions& o = carrier_;
  if (o.Network == "grpc") co_return StreamResult{std::move(c), {}};
  if (o.Network == "ws") {
    vmess::WebsocketConfig w;
    w.Host = o.Server;
    w.Port = std::to_string(o.Port);
    w.Path = o.WSOpts.Path;
    std::string hostHeader;
    for (const auto& [k, v] : o.WSOpts.Headers) {
      std::string key = transport::http::CanonicalKey(k);
      if (key == "Host") hostHeader = v;
      w.Headers.Add(key, v);
    }
    w.MaxEarlyData = o.WSOpts.MaxEarlyData;
    w.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
    w.ClientFingerprint = browser_.ClientFingerprint;
    w.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
    if (o.TLS) {
      vmess::TLSConfig t = TLSSettings({"http/1.1"}, false);
      if (o.ServerName.empty() && !hostHeader.empty()) t.Host = hostHeader;
      w.TLS = true;
      w.TLSHandshake = vmess::WebsocketTLSStep(std::move(t), o.Server);
    } else if (hostHeader.empty() && o.DisguiseWebsocket) {
      w.Headers.Add("Host", convert::RandHost());
      if (w.Headers.Get("User-Agent").empty()) w.Headers.Add("User-Agent", convert::RandUserAgent());
    }
    vmess::ConnResult r = co_await vmess::StreamWebsocketConn(ctx, c, std::move(w));
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    co_return StreamResult{r.conn, {}};
  }
  StreamResult s{c, {}};
  if (o.TLS) {
    std::vector<std::string> alpn;
    if (o.Network == "h2") alpn.push_back("h2");
    vmess::TLSConfig t = TLSSettings(std::move(alpn), true);
    s = co_await WrapCarrierTLS(ctx, c, std::move(t));
    if (s.err()) co_return s;
  }
  if (o.Network == "h2") {
    vmess::H2Config h;
    h.Hosts = o.H2Opts.Host;
    h.Path = o.H2Opts.Path;
    vmess::ConnResult r = co_await vmess::StreamH2Conn(ctx, s.value(), std::move(h));
    if (r.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, r.err)};
    co_return StreamResult{r.conn, {}};
  }
  if (o.Network == "http") {
    vmess::HTTPConfig h;
    h.Method = o.HTTPOpts.Method;
    h.Host = o.Server;
    h.Path = o.HTTPOpts.Path;
    for (const auto& [k, v] : o.HTTPOpts.Headers) h.Headers.emplace_back(k, v);
    co_return StreamResult{vmess::StreamHTTPConn(s.value(), std::move(h)), {}};
  }
  co_return s;
}

Task<constant::DialResult> V2rayOutbound::GrpcCall(ContextPtr ctx) {
  const CarrierOptions& o = carrier_;
  gun::Config g;
  g.ServiceName = o.GrpcOpts.GrpcServiceName;
  g.UserAgent = o.GrpcOpts.GrpcUserAgent;
  g.Host = o.ServerName.empty() ? addr_ : o.ServerName;
  g.TLS = o.TLS;
  transport::http::h2::SessionPtr session;
  {
    std::lock_guard lk(grpcMu_);
    if (grpc_ && grpc_->Usable()) session = grpc_;
  }
  if (!session) {
    constant::DialResult d = co_await DialServer(ctx);
    if (d.err()) co_return d;
    StreamResult s{d.value(), {}};
    if (o.TLS) {
      vmess::TLSConfig t = TLSSettings({"h2"}, true);
      s = co_await WrapCarrierTLS(ctx, d.value(), std::move(t));
      if (s.err()) {
        d.value()->Close();
        co_return constant::DialResult{nullptr, s.err()};
      }
      auto* tc = dynamic_cast<tls::Conn*>(s.value().get());
      if (tc && !browser_.Reality && tc->NegotiatedProtocol() != "h2") {
        Error e = Errorf("http2: unexpected ALPN protocol %s, want %s", tc->NegotiatedProtocol(), std::string("h2"));
        s.value()->Close();
        co_return constant::DialResult{nullptr, Errorf("%s connect error: %w", addr_, e)};
      }
    }
    transport::http::h2::Options ho;
    if (o.GrpcOpts.PingInterval > 0) ho.pingIdle = std::chrono::seconds(o.GrpcOpts.PingInterval);
    session = transport::http::h2::NewClient(s.value(), ho);
    std::lock_guard lk(grpcMu_);
    grpc_ = session;
  }
  auto [call, err] = gun::Open(session, g);
  if (err) co_return constant::DialResult{nullptr, Errorf("%s connect error: %w", addr_, err)};
  co_return constant::DialResult{call, {}};
}

Task<constant::DialResult> V2rayOutbound::DialCarrier(ContextPtr ctx) {
  if (carrier_.Network == "grpc") co_return co_await GrpcCall(ctx);
  co_return co_await DialServer(ctx);
}

Task<constant::DialResult> V2rayOutbound::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (carrier_.Network != "grpc") co_return co_await StreamOutbound::DialContext(ctx, metadata);
  auto self = shared_from_this();
  constant::DialResult d = co_await GrpcCall(ctx);
  if (d.err()) co_return d;
  StreamResult s = co_await StreamConnContext(ctx, d.value(), *metadata);
  if (s.err()) {
    d.value()->Close();
    co_return constant::DialResult{nullptr, s.err()};
  }
  co_return constant::DialResult{NewConn(std::move(s.value()), *this), {}};
}

Error V2rayOutbound::Close() {
  transport::http::h2::SessionPtr s;
  {
    std::lock_guard lk(grpcMu_);
    s = std::move(grpc_);
  }
  if (s) s->Close();
  return {};
}

}  // namespace ostrel::outbound
