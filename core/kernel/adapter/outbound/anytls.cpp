/*
 * Carries TCP streams and UDP flows to one server as streams on pooled TLS sessions. When the pool
 * needs a connection it calls back into dialOut, which dials the server, puts the connection under
 * route-loop tracking and lets StreamConnContext run TLS and send the password preface.
 * DialContext and ListenPacketContext ask the pool for a stream by SOCKS-encoded destination, with
 * UDP naming a marker domain instead of its real target. The pool and the preface builder share
 * one padding reference.
 */
#include "core/kernel/adapter/outbound/anytls.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::outbound {

// Both bases are squashed, so their keys sit beside name and server in the same mapping instead of
// under a nested key.
OSTREL_DESCRIBE(AnyTLSOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &AnyTLSOption::Name, "proxy:name");
  f.Field("Server", &AnyTLSOption::Server, "proxy:server");
  f.Field("Port", &AnyTLSOption::Port, "proxy:port");
  f.Field("Password", &AnyTLSOption::Password, "proxy:password");
  f.Base<TLSClientOption>("TLSClientOption", "proxy:,squash");
  f.Field("UDP", &AnyTLSOption::UDP, "proxy:udp,omitempty");
  f.Field("IdleSessionCheckInterval", &AnyTLSOption::IdleSessionCheckInterval,
          "proxy:idle-session-check-interval,omitempty");
  f.Field("IdleSessionTimeout", &AnyTLSOption::IdleSessionTimeout, "proxy:idle-session-timeout,omitempty");
  f.Field("MinIdleSession", &AnyTLSOption::MinIdleSession, "proxy:min-idle-session,omitempty");
}

// The base class reads option before it is moved into option_. The hash then reads option_, which
// works because option_ is declared ahead of passwordSha256_. The pool comes last, in the body, as
// its dial callback uses the other members.
AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option, ECHConfigPtr ech)
    : StreamOutbound(std::move(base), option),
      option_(std::move(option)),
      ech_(std::move(ech)),
      passwordSha256_(transport::anytls::PasswordSha256(option_.Password)),
      padding_(std::make_shared<transport::anytls::PaddingRef>()) {
  transport::anytls::PoolOptions o;
  o.IdleSessionCheckInterval = std::chrono::seconds(option_.IdleSessionCheckInterval);
  o.IdleSessionTimeout = std::chrono::seconds(option_.IdleSessionTimeout);
  o.MinIdleSession = option_.MinIdleSession;
  // The pool lives inside this outbound, and dials only run from its calls.
  pool_ = transport::anytls::SessionPool::New([this](ContextPtr ctx) { return dialOut(std::move(ctx)); }, padding_, o);
}

// The pool's callback holds a plain this, so the pool is closed while the members still exist.
// This also runs after an explicit Close(), so the pool must accept being closed twice.
AnyTLS::~AnyTLS() { pool_->Close(); }

Error AnyTLS::Close() {
  pool_->Close();
  return {};
}

Task<AnyTLS::StreamResult> AnyTLS::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata&) {
  transport::vmess::TLSConfig t = CarrierTLS(option_.SNI, option_);
  t.NextProtos = option_.ALPN;
  t.ClientFingerprint = option_.ClientFingerprint;
  BrowserTLS{option_.ClientFingerprint, ech_, nullptr}.Apply(t);
  // The padding scheme is loaded for each new connection, so a replaced scheme takes effect from
  // the next preface on. The bytes stay in a named local because they must outlive the awaited
  // Write.
  std::vector<std::byte> preface = transport::anytls::BuildPreface(passwordSha256_, *padding_->Load());
  transport::vmess::TLSResult r = co_await transport::vmess::StreamTLSConn(ctx, c, std::move(t));
  // c is left to the caller on failure; dialOut closes it.
  if (r.err) co_return StreamResult{nullptr, r.err};
  IoResult w = co_await r.conn->Write(preface);
  if (w.err()) {
    r.conn->Close();
    co_return StreamResult{nullptr, w.err()};
  }
  co_return StreamResult{r.conn, {}};
}

Task<errors::Result<net::ConnPtr>> AnyTLS::dialOut(ContextPtr ctx) {
  constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (d.err()) co_return errors::Result<net::ConnPtr>(d.err());
  // Wrapped before the handshake, so TLS runs over the tracked connection and the error path below
  // closes that same wrapper.
  d = constant::DialResult{TrackServerConn(d.value()), {}};
  const constant::Metadata none;  // a named value: g++ 12 mishandles temporaries in co_await
  StreamResult s = co_await StreamConnContext(ctx, d.value(), none);
  if (s.err()) {
    d.value()->Close();
    co_return errors::Result<net::ConnPtr>(s.err());
  }
  co_return s;
}

Task<constant::DialResult> AnyTLS::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Keeps the outbound alive while the coroutine is suspended, since *this is used again after the
  // await.
  auto self = shared_from_this();
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  errors::Result<net::ConnPtr> c = co_await pool_->CreateProxy(ctx, serializesSocksAddr(*metadata));
  if (c.err()) co_return constant::DialResult{nullptr, c.err()};
  co_return constant::DialResult{NewConn(std::move(c.value()), *this), {}};
}

Task<constant::ListenPacketResult> AnyTLS::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<AnyTLS>(shared_from_this());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  // The marker domain with port 0, in SOCKS form.
  constexpr std::size_t n = transport::uot::kMagicAddressV2.size();
  // One type byte (3, a domain), one length byte, n name bytes and two port bytes. The vector
  // starts zeroed, so the port needs no write.
  std::vector<std::uint8_t> marker(2 + n + 2, 0);
  marker[0] = 3;
  marker[1] = static_cast<std::uint8_t>(n);
  std::copy_n(transport::uot::kMagicAddressV2.data(), n, marker.begin() + 2);
  errors::Result<net::ConnPtr> c = co_await pool_->CreateProxy(ctx, std::move(marker));
  if (c.err()) co_return constant::ListenPacketResult{nullptr, c.err()};
  // The stream itself was opened to the marker, so the real destination is handed to the
  // UDP-over-TCP layer, or a default address when the metadata yields none.
  std::optional<net::Addr> dest = metadata->UDPAddr();
  net::PacketConnPtr pc = transport::uot::NewClientConn(c.value(), 2, dest ? *dest : net::Addr{});
  co_return constant::ListenPacketResult{NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), self), {}};
}

errors::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  AnyTLSOption o = option;
  if (o.SNI.empty()) o.SNI = o.Server;
  BaseOption b = o.Base(o.Name, JoinServerPort(o.Server, o.Port), AdapterType::AnyTLS);
  // Base() does not carry the UDP switch over, so it is set here.
  b.UDP = o.UDP;
  auto [ech, eerr] = o.ECHOpts.Parse();
  if (eerr) return {nullptr, eerr};
  return {std::make_shared<AnyTLS>(std::move(b), std::move(o), std::move(ech)), {}};
}

}  // namespace ostrel::outbound
