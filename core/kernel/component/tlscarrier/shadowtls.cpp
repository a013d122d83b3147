/*
 * Connects the ShadowTLS protocol client to the kernel's TLS engine. NewShadowTLS turns the
 * options into a TLS configuration and gives the protocol client a handshake function from
 * HandshakeFor. When that function is called, RunHandshake builds the engine's configuration,
 * hooks in the session id generator and chooses the hello by protocol version and fingerprint.
 */
#include "core/kernel/component/tlscarrier/shadowtls.hpp"

#include "core/kernel/component/tls/fingerprint.hpp"
#include "core/kernel/transport/tls13/profiles.hpp"

namespace ostrel::transport::shadowtls {

namespace {

// A hello that offers TLS 1.2 at most, with the browser's TLS 1.2 suites.
std::shared_ptr<const tls13::HelloShape> Tls12Shape() {
  // Built on first use and then shared by all callers; C++ makes this initialisation safe between
  // threads, and the const type keeps the shared shape from being changed.
  static const std::shared_ptr<const tls13::HelloShape> shape = [] {
    auto s = std::make_shared<tls13::HelloShape>(*tls13::BrowserHello("Chrome", "120"));
    s->versions = {tls13::kVersionTls12};
    return std::shared_ptr<const tls13::HelloShape>(s);
  }();
  return shape;
}

Task<HandshakeResult> RunHandshake(ContextPtr ctx, net::ConnPtr conn, SessionIDGenerator gen, ShadowTLSOption option,
                                   std::shared_ptr<const tls::Config> cfg) {
  auto [ucfg, err] = tls::UConfig(*cfg);
  if (err) co_return HandshakeResult{nullptr, err};
  // The generator may be empty, and then the hello keeps the session id the engine gave it.
  if (gen) {
    ucfg->editHello = [gen](tls13::ClientHelloState& st) -> Error {
      if (Error e = gen(st.raw)) return e;
      st.sessionId.assign(st.raw.begin() + kSessionIdOffset, st.raw.begin() + kSessionIdOffset + kSessionIdSize);
      return {};
    };
  }
  // Version 1 takes the TLS 1.2 shape whatever fingerprint is set. For other versions an unknown
  // fingerprint leaves the shape from UConfig in place.
  if (option.Version == 1) {
    ucfg->shape = Tls12Shape();
  } else if (auto [id, ok] = tls::GetFingerprint(option.ClientFingerprint); ok) {
    auto shape = tls::HelloShapeOf(id);
    // These steps build on each other: version 2 with "http/1.1" as its only ALPN entry first gets
    // the shape limited to that protocol, then loses the hybrid group from it. A list such as "h2,
    // http/1.1" keeps the profile's own ALPN.
    if (shape && option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") shape = tls::WebsocketHelloSpec(*shape);
    if (shape && option.Version == 2) shape = tls::RemovedX25519MLKEM768(*shape);
    if (shape) ucfg->shape = shape;
  }
  auto r = co_await tls13::Client(ctx, conn, ucfg);
  co_return HandshakeResult{r.conn, r.err};
}

}  // namespace

TLSHandshakeFunc HandshakeFor(const ShadowTLSOption& option, tls::ConfigPtr cfg) {
  // Both are captured by value, so the function stays usable after the caller's option is gone.
  return [option, cfg](ContextPtr ctx, net::ConnPtr conn, SessionIDGenerator gen) {
    return RunHandshake(std::move(ctx), std::move(conn), std::move(gen), option, cfg);
  };
}

Task<errors::Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn, ShadowTLSOption option) {
  using R = errors::Result<net::ConnPtr>;
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = option.Host;
  cfg->InsecureSkipVerify = option.SkipCertVerify;
  cfg->NextProtos = option.ALPN;
  // Done before the client exists, so a bad certificate or key is reported before anything is sent
  // on conn.
  if (Error e = tls::GetTLSConfig(*cfg, option.Fingerprint, option.Certificate, option.PrivateKey)) co_return R(e);
  auto [client, err] = NewClient(ClientConfig{option.Version, option.Password, HandshakeFor(option, cfg), true});
  if (err) co_return R(err);
  // Awaited here rather than handed back as a task, which keeps client alive in this frame until
  // the dial is done.
  co_return co_await client->DialContextConn(ctx, conn);
}

}  // namespace ostrel::transport::shadowtls
