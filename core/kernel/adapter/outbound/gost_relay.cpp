/*
 * Opens relay connections to a GOST server and presents them as streams or packet connections.
 * DialContext and ListenPacketContext both go through OpenRelay, which dials the server and passes
 * the connection to StreamConnContext. That method lets Carrier add TLS and then the multiplexed
 * stream, writes the relay request and waits for the answer. The layers must be added in this
 * order, because the request travels inside them.
 */
#include "core/kernel/adapter/outbound/gost_relay.hpp"

#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(GostRelayOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &GostRelayOption::Name, "proxy:name");
  f.Field("Server", &GostRelayOption::Server, "proxy:server");
  f.Field("Port", &GostRelayOption::Port, "proxy:port");
  f.Field("Forward", &GostRelayOption::Forward, "proxy:forward,omitempty");
  f.Field("UDP", &GostRelayOption::UDP, "proxy:udp,omitempty");
  f.Field("TLS", &GostRelayOption::TLS, "proxy:tls,omitempty");
  f.Field("Mux", &GostRelayOption::Mux, "proxy:mux,omitempty");
  f.Field("SNI", &GostRelayOption::SNI, "proxy:sni,omitempty");
  f.Field("Username", &GostRelayOption::Username, "proxy:username,omitempty");
  f.Field("Password", &GostRelayOption::Password, "proxy:password,omitempty");
  f.Field("SkipCertVerify", &GostRelayOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &GostRelayOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &GostRelayOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &GostRelayOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ClientFingerprint", &GostRelayOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
}

// The base class is initialised first and reads option before it is moved into option_.
GostRelay::GostRelay(BaseOption base, GostRelayOption option)
    : StreamOutbound(std::move(base), option), option_(std::move(option)) {}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto i = StreamOutbound::ProxyInfo();
  i.SMUX = option_.Mux;
  return i;
}

// Adds the configured layers to c and returns the outermost one; with neither TLS nor Mux set, c
// comes back as it is. On failure it closes nothing itself, so that is left to the caller.
Task<GostRelay::StreamResult> GostRelay::Carrier(ContextPtr ctx, net::ConnPtr c) {
  if (option_.TLS) {
    // The certificate name is SNI when set, otherwise the server's own host.
    transport::vmess::TLSConfig t = CarrierTLS(!option_.SNI.empty() ? option_.SNI : option_.Server, option_);
    t.ClientFingerprint = option_.ClientFingerprint;
    BrowserTLS{option_.ClientFingerprint, nullptr, nullptr}.Apply(t);
    transport::vmess::TLSResult r = co_await transport::vmess::StreamTLSConn(ctx, c, std::move(t));
    if (r.err) co_return StreamResult{nullptr, r.err};
    c = r.conn;
  }
  // Comes after TLS, so the multiplexing frames are themselves encrypted when both are on.
  if (option_.Mux) {
    auto [m, err] = transport::gost::NewMuxConn(c);
    if (err) co_return StreamResult{nullptr, err};
    c = m;
  }
  co_return StreamResult{c, {}};
}

// Usable on a connection made elsewhere as well as by OpenRelay: the destination and the TCP or
// UDP choice come from metadata alone.
Task<GostRelay::StreamResult> GostRelay::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                           const constant::Metadata& metadata) {
  StreamResult s = co_await Carrier(ctx, std::move(c));
  if (s.err()) co_return s;
  transport::gost::RelayRequest r;
  r.udp = metadata.NetWork == constant::NetWork::UDP;
  // With Forward set the target stays empty and the request names no destination.
  if (!option_.Forward) r.target = metadata.RemoteAddress();
  r.username = option_.Username;
  r.password = option_.Password;
  auto done = ContextGuard(ctx, s.value());
  // The answer is read only if the request was written; e keeps the first error of the two.
  Error e = co_await transport::gost::WriteRelayRequest(*s.value(), r);
  if (!e) e = co_await transport::gost::ReadRelayConnectResponse(*s.value());
  // done receives the address of e, so e must be tested after this call and not before.
  done(&e);
  if (e) {
    s.value()->Close();
    co_return StreamResult{nullptr, e};
  }
  co_return s;
}

// Rebuilds a minimal Metadata from target, holding just the network and the remote address, since
// that is what StreamConnContext reads.
Task<GostRelay::StreamResult> GostRelay::OpenRelay(ContextPtr ctx, bool udp, std::string target) {
  constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (d.err()) co_return StreamResult{nullptr, d.err()};
  // Replaces the dialed connection with the tracked one, so the layers above and the closes below
  // act on the tracked connection.
  d = constant::DialResult{TrackServerConn(d.value()), {}};
  constant::Metadata m;
  m.NetWork = udp ? constant::NetWork::UDP : constant::NetWork::TCP;
  if (Error e = m.SetRemoteAddress(target)) {
    d.value()->Close();
    co_return StreamResult{nullptr, e};
  }
  StreamResult s = co_await StreamConnContext(ctx, d.value(), m);
  // Needed because a failure inside Carrier leaves the server connection open.
  if (s.err()) d.value()->Close();
  co_return s;
}

Task<constant::DialResult> GostRelay::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Holds the outbound alive while the coroutine is suspended, as the members are used after the
  // await.
  auto self = shared_from_this();
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  StreamResult s = co_await OpenRelay(ctx, false, metadata->RemoteAddress());
  if (s.err()) co_return constant::DialResult{nullptr, Errorf("%s connect error: %w", addr_, s.err())};
  co_return constant::DialResult{NewConn(s.value(), *this), {}};
}

Task<constant::ListenPacketResult> GostRelay::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<GostRelay>(shared_from_this());
  // Must succeed before DstIP is dereferenced below.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  auto target = net::Addr::Udp(constant::Unmap(*metadata->DstIP), metadata->DstPort);
  StreamResult s = co_await OpenRelay(ctx, true, target.String());
  if (s.err()) co_return constant::ListenPacketResult{nullptr, Errorf("%s udp connect error: %w", addr_, s.err())};
  // The packet connection gets the same target that was sent in the relay request, so one relay
  // connection is opened per call.
  auto pc = std::make_shared<transport::gost::RelayPacketConn>(s.value(), target);
  co_return constant::ListenPacketResult{NewPacketConn(pc, self), {}};
}

errors::Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option) {
  // Port defaults to 0, so an option that never set it is refused here too.
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535)
    return {nullptr, Error::New(Sprintf("gost-relay %s requires a valid server and port", option.Name))};
  BaseOption b = option.Base(option.Name, JoinServerPort(option.Server, option.Port), AdapterType::GostRelay);
  // UDP support is announced only as configured; it is off by default.
  b.UDP = option.UDP;
  return {std::make_shared<GostRelay>(std::move(b), option), {}};
}

}  // namespace ostrel::outbound
