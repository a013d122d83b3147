/*
 * Dials an outbound's server, passes the raw stream to the protocol's StreamConnContext and wraps
 * what comes back as the outbound's connection. The route check comes before the dial, so a
 * refused flow opens no socket. A loopback entry is made as soon as the stream exists and then
 * moves into the finished connection.
 */
#include "core/kernel/adapter/outbound/stream.hpp"

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::outbound {

StreamOutbound::StreamOutbound(BaseOption base, const BasicOption& dialing)
    : Base(std::move(base)), dialerProxy_(dialing.DialerProxy) {
  // Runs in the body because DialOptions reads the Base part, which must be built first.
  SetDialer(dialing.NewDialer(Base::DialOptions()));
}

constant::ProxyInfo StreamOutbound::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = dialerProxy_;
  return i;
}

Task<constant::DialResult> StreamOutbound::DialServer(ContextPtr ctx) {
  constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (d.err()) co_return constant::DialResult{nullptr, Errorf("%s connect error: %w", addr_, d.err())};
  co_return d;
}

Task<StreamOutbound::StreamResult> StreamOutbound::WrapTLS(ContextPtr ctx, net::ConnPtr c, tls::ConfigPtr cfg) {
  // Without a config the stream passes through untouched, so callers need no branch of their own.
  if (!cfg) co_return StreamResult{std::move(c), {}};
  tls::ClientResult t = co_await tls::Client(ctx, c, cfg);
  if (t.err()) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, t.err())};
  co_return StreamResult{t.value(), {}};
}

Task<StreamOutbound::StreamResult> StreamOutbound::WrapCarrierTLS(ContextPtr ctx, net::ConnPtr c, transport::vmess::TLSConfig cfg) {
  transport::vmess::TLSResult t = co_await transport::vmess::StreamTLSConn(ctx, std::move(c), std::move(cfg));
  if (t.err) co_return StreamResult{nullptr, Errorf("%s connect error: %w", addr_, t.err)};
  co_return StreamResult{t.conn, {}};
}

Task<constant::DialResult> StreamOutbound::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();  // the outbound outlives the dial
  // May be null: then from stays empty, CheckRoute still runs on it and no entry is made.
  loopback::Detector* own = loopback::ServerSockets();
  loopback::Source from;
  if (own) from = own->SourceOf(*metadata);
  if (Error e = loopback::Detector::CheckRoute(from, name_, *metadata)) co_return constant::DialResult{nullptr, e};
  constant::DialResult d = co_await DialServer(ctx);
  if (d.err()) co_return d;
  // The stream carries this one flow, whose trail it extends, or the session
  // its dial was made for, whose trail it was handed. A flow from outside
  // has left by this outbound only, as the outbound's own trail says.
  loopback::Entry entry;
  if (own) {
    loopback::TrailPtr carried = from.trail ? loopback::Trail::After(from.trail.get(), name_) : loopback::CarriedTrail(ctx);
    // RouteTrail is the fallback when neither the source nor the context carries a trail.
    entry = own->Enter(*d.value(), carried ? std::move(carried) : RouteTrail());
  }
  StreamResult s = co_await StreamConnContext(ctx, d.value(), *metadata);
  if (s.err()) {
    // The handshake leaves the stream open on failure, so it is closed here.
    d.value()->Close();
    co_return constant::DialResult{nullptr, s.err()};
  }
  std::shared_ptr<OutboundConn> out = NewConn(std::move(s.value()), *this);
  out->TrackLoopback(std::move(entry));
  co_return constant::DialResult{std::move(out), {}};
}

}  // namespace ostrel::outbound
