/*
 * Provides the TLS handshake that the Restls protocol client runs inside its own. NewClientSetup
 * turns settings into a configuration and an optional hello identity; NewRestls picks the hello
 * shape from them and wraps RunHandshake in a function. The protocol client calls that function
 * with the connection to use and the generator that puts its session id into the hello.
 */
#include "core/kernel/component/tlscarrier/restls.hpp"

namespace ostrel::transport::restls {

namespace {

Task<tlsmask::HandshakeResult> RunHandshake(ContextPtr ctx, net::ConnPtr conn, tlsmask::SessionIDGenerator gen,
                                              std::string serverName, bool tls12,
                                              std::shared_ptr<const tls13::HelloShape> shape) {
  auto cfg = std::make_shared<tls13::ClientConfig>();
  cfg->serverName = std::move(serverName);
  // The real server's certificate proves nothing about the Restls server;
  // the tags on its records do, and the client refuses a server without them.
  cfg->insecureSkipVerify = true;
  if (tls12) {
    // The shape is shared and const, so a copy is changed. A profile without a shape falls back to
    // Chrome 106 here, while outside TLS 1.2 mode a null shape goes to the engine as it is.
    auto s = std::make_shared<tls13::HelloShape>(shape ? *shape : *tls13::BrowserHello("Chrome", "106"));
    // With TLS 1.2 as the only version offered, the server cannot settle on 1.3.
    s->versions = {tls13::kVersionTls12};
    shape = s;
  }
  cfg->shape = std::move(shape);
  cfg->editHello = [gen](tls13::ClientHelloState& st) -> Error {
    if (Error e = gen(st.raw)) return e;
    // The generator works on the raw hello, so the session id is copied back from there; otherwise
    // the engine's state would disagree with the bytes sent.
    st.sessionId.assign(st.raw.begin() + tlsmask::kSessionIdOffset,
                        st.raw.begin() + tlsmask::kSessionIdOffset + tlsmask::kSessionIdSize);
    return {};
  };
  auto r = co_await tls13::Client(ctx, conn, cfg);
  co_return tlsmask::HandshakeResult{r.conn, r.err};
}

}  // namespace

errors::Result<ClientSetup> NewClientSetup(std::string host, std::string password, std::string_view versionHint,
                                           std::string_view script, std::string_view clientFingerprint) {
  auto [cfg, err] = NewRestlsConfig(std::move(host), std::move(password), versionHint, script);
  if (err) return err;
  ClientSetup s;
  s.config = std::move(cfg);
  // An unknown name is no error: clientID stays unset and NewRestls uses its default identity.
  if (auto [id, ok] = tls::GetFingerprint(clientFingerprint); ok) s.clientID = id;
  return {std::move(s), {}};
}

Task<errors::Result<net::ConnPtr>> NewRestls(ContextPtr ctx, net::ConnPtr conn, ClientSetup setup) {
  tls::ClientHelloID id = setup.clientID ? *setup.clientID : tls::ClientHelloID{"Chrome", "106", {}, {}};
  auto shape = tls::HelloShapeOf(id);
  // Name and mode are copied out now because setup.config is moved into Client below, and the
  // handshake function runs after that move.
  std::string name = setup.config.ServerName;
  bool tls12 = setup.config.TLS12;
  tlsmask::TLSHandshakeFunc hs = [name, tls12, shape](ContextPtr c, net::ConnPtr raw,
                                                        tlsmask::SessionIDGenerator g) {
    return RunHandshake(std::move(c), std::move(raw), std::move(g), name, tls12, shape);
  };
  co_return co_await Client(std::move(ctx), std::move(conn), std::move(setup.config), std::move(hs));
}

}  // namespace ostrel::transport::restls
