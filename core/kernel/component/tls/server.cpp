#include "core/kernel/component/tls/server.hpp"

#include <openssl/ssl.h>

#include "core/kernel/component/tls/engine.hpp"
#include "core/kernel/component/tls/internal.hpp"

namespace ostrel::tls {

using namespace detail;

class ServerContext {
 public:
  ~ServerContext() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx = nullptr;
  ServerConfigPtr cfg;
  std::string alpn;  // wire form
};

namespace {

int ServerCertCallback(SSL* ssl, void* arg) {
  auto* sc = static_cast<ServerContext*>(arg);
  CertificatePtr pair = sc->cfg->Certificate->Get();
  return pair && UsePair(ssl, *pair) ? 1 : 0;
}

int AlpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void* arg) {
  auto* sc = static_cast<ServerContext*>(arg);
  unsigned char* sel = nullptr;
  int r = SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(sc->alpn.data()),
                                static_cast<unsigned>(sc->alpn.size()), in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

bool Verifies(ClientAuthType t) {
  return t == ClientAuthType::VerifyClientCertIfGiven || t == ClientAuthType::RequireAndVerifyClientCert;
}

}  // namespace

errors::Result<ServerContextPtr> NewServerContext(ServerConfigPtr cfg) {
  if (!cfg || !cfg->Certificate) return {nullptr, Error::New("tls: no server certificate")};
  auto sc = std::make_shared<ServerContext>();
  sc->ctx = SSL_CTX_new(TLS_server_method());
  if (!sc->ctx) return {nullptr, Error::New("tls: " + LastSslError())};
  sc->cfg = cfg;
  SSL_CTX_set_min_proto_version(sc->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(sc->ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(sc->ctx, &ServerCertCallback, sc.get());
  SSL_CTX_set_cert_verify_callback(sc->ctx, &VerifyCallback, nullptr);
  // No session tickets or cache: a reloaded pair is served at once.
  SSL_CTX_set_session_cache_mode(sc->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(sc->ctx, 0);
  int mode = SSL_VERIFY_NONE;
  switch (cfg->ClientAuth) {
    case ClientAuthType::NoClientCert:
      break;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::VerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuthType::RequireAnyClientCert:
    case ClientAuthType::RequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(sc->ctx, mode, nullptr);
  if (!cfg->NextProtos.empty()) {
    for (const auto& p : cfg->NextProtos) {
      sc->alpn.push_back(static_cast<char>(p.size()));
      sc->alpn += p;
    }
    SSL_CTX_set_alpn_select_cb(sc->ctx, &AlpnCallback, sc.get());
  }
  return {std::move(sc), {}};
}

namespace {

std::shared_ptr<sslConn> MakeServerConn(net::ConnPtr conn, const ServerContextPtr& sctx) {
  SSL* ssl = SSL_new(sctx->ctx);
  if (!ssl) return nullptr;
  SSL_set_accept_state(ssl);
  VerifyState st;
  if (Verifies(sctx->cfg->ClientAuth)) {
    st.verify = [sctx](const std::vector<X509*>& chain) -> Error {
      if (chain.empty()) return {};  // "if given" without one; the mode demands it otherwise
      const ServerConfig& cfg = *sctx->cfg;
      WallTime t = cfg.Time ? cfg.Time() : std::chrono::system_clock::now();
      CertPool none;
      Error e = VerifyX509(chain, cfg.ClientCAs ? cfg.ClientCAs.get() : &none, t, {}, true);
      return e;
    };
  }
  // The context stays alive as long as a connection uses it.
  auto c = std::shared_ptr<sslConn>(new sslConn(std::move(conn), ssl, std::move(st), sctx->cfg->HandshakeTimeout),
                                    [sctx](sslConn* p) { delete p; });
  return c;
}

}  // namespace

std::shared_ptr<Conn> NewServerConn(net::ConnPtr conn, const ServerContextPtr& sctx) {
  return MakeServerConn(std::move(conn), sctx);
}

Task<ServerResult> Server(ContextPtr ctx, net::ConnPtr conn, ServerContextPtr sctx) {
  auto c = MakeServerConn(conn, sctx);
  if (!c) co_return ServerResult{nullptr, Error::New("tls: " + LastSslError())};
  if (Error e = co_await c->Handshake(std::move(ctx))) co_return ServerResult{nullptr, e};
  co_return ServerResult{std::move(c), {}};
}

}  // namespace ostrel::tls
