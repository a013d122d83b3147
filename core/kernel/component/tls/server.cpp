/*
 * Serves TLS to clients through OpenSSL or the kernel's own engine. NewServerContext makes the
 * choice once and records it as a null or set ctx, on which NewServerConn and Server then branch.
 * On both paths the key pair is fetched from the loader anew for a connection, so a reloaded
 * certificate needs no new context. OpenSSL's callbacks hold a bare pointer to the ServerContext,
 * which therefore has to outlive the connections made from it.
 */
#include "core/kernel/component/tls/server.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "core/kernel/component/tls/engine.hpp"
#include "core/kernel/component/tls/internal.hpp"
#include "core/kernel/transport/tls13/conn.hpp"

namespace ostrel::tls {

using namespace detail;

class ServerContext {
 public:
  // SSL_CTX_free accepts null, which is what the engine path leaves here.
  ~ServerContext() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx = nullptr;  // null when the kernel's engine serves
  ServerConfigPtr cfg;
  std::string alpn;  // wire form

  // The engine's settings for the loader's pair of now; rebuilt when the
  // loader has reloaded.
  std::shared_ptr<const transport::tls13::ServerConfig> EngineConfig() {
    // Fetched before the lock is taken, so the loader's work does not run under mu_.
    CertificatePtr pair = cfg->Certificate->Get();
    std::lock_guard lock(mu_);
    // Pairs are compared by address. Keeping the old pair in enginePair_ also keeps its address
    // from being reused by a new one, which would look unchanged.
    if (pair != enginePair_) {
      auto e = std::make_shared<transport::tls13::ServerConfig>();
      e->nextProtos = cfg->NextProtos;
      e->getEchKeys = cfg->EchKeys;
      for (const auto& der : pair->ChainDER()) e->certificate.chain.emplace_back(der.begin(), der.end());
      auto* key = static_cast<EVP_PKEY*>(pair->NativeKey());
      // The shared_ptr below frees one reference when it dies. Taking an extra one here leaves the
      // pair's own reference intact.
      EVP_PKEY_up_ref(key);
      e->certificate.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
      // A reload swaps in a new object rather than editing the old one, so connections already
      // holding the earlier settings keep them unchanged.
      engine_ = std::move(e);
      enginePair_ = std::move(pair);
    }
    return engine_;
  }

 private:
  std::mutex mu_;
  CertificatePtr enginePair_;
  std::shared_ptr<const transport::tls13::ServerConfig> engine_;
};

namespace {

// A connection the kernel's engine serves; the handshake runs at the first
// read or write, bounded by the configuration's handshake timeout.
class EngineServerConn final : public net::ConnWrapper<EngineServerConn, Conn> {
 public:
  EngineServerConn(std::shared_ptr<transport::tls13::Conn> tls, Duration timeout)
      : ConnWrapper(tls), tls_(std::move(tls)), timeout_(timeout) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (Error e = co_await Handshake()) co_return IoResult{0, e};
    co_return co_await tls_->Read(p);
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (Error e = co_await Handshake()) co_return IoResult{0, e};
    co_return co_await tls_->Write(p);
  }
  std::string NegotiatedProtocol() const override { return tls_->NegotiatedProtocol(); }
  std::vector<std::string> PeerCertificates() const override {
    std::vector<std::string> out;
    for (const auto& c : tls_->State().peerCertificates) out.emplace_back(c.begin(), c.end());
    return out;
  }

 private:
  // Only a success is remembered in shaken_; after a failure the next read or write asks the
  // engine again and gets its answer. With a timeout of zero ctx stays null and no deadline is
  // set.
  Task<Error> Handshake() {
    if (shaken_) co_return Error{};
    ContextPtr ctx;
    CancelFunc cancel;
    if (timeout_ > Duration::zero()) std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), timeout_);
    Error e = co_await tls_->Handshake(ctx);
    if (cancel) cancel();
    if (!e) shaken_ = true;
    co_return e;
  }

  std::shared_ptr<transport::tls13::Conn> tls_;
  Duration timeout_;
  std::atomic<bool> shaken_{false};
};

// OpenSSL calls this during each handshake. Returning 1 goes on with the pair just installed; 0,
// for no pair or one that cannot be installed, ends the handshake.
int ServerCertCallback(SSL* ssl, void* arg) {
  auto* sc = static_cast<ServerContext*>(arg);
  CertificatePtr pair = sc->cfg->Certificate->Get();
  return pair && UsePair(ssl, *pair) ? 1 : 0;
}

int AlpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void* arg) {
  auto* sc = static_cast<ServerContext*>(arg);
  unsigned char* sel = nullptr;
  // The server's list comes first, so its order decides: with "h2, http/1.1" here and "http/1.1,
  // h2" from the client, the result is h2.
  int r = SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(sc->alpn.data()),
                                static_cast<unsigned>(sc->alpn.size()), in, inlen);
  // Without a common protocol OpenSSL still points sel at the client's first entry, so it must not
  // be passed on. NOACK continues the handshake with no protocol negotiated.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// The modes in which a given certificate is checked. The other asking modes get no verify function
// in MakeServerConn.
bool Verifies(ClientAuthType t) {
  return t == ClientAuthType::VerifyClientCertIfGiven || t == ClientAuthType::RequireAndVerifyClientCert;
}

Error VerifyClient(const std::vector<X509*>& chain, const ServerConfig& cfg) {
  if (chain.empty()) return {};  // "if given" without one; the mode demands it otherwise
  WallTime t = cfg.Time ? cfg.Time() : std::chrono::system_clock::now();
  // VerifyX509 takes a null pool to mean the system's roots, which would admit holders of
  // certificates from public CAs. An empty pool stands in for missing ClientCAs so that no chain
  // passes.
  CertPool none;
  return VerifyX509(chain, cfg.ClientCAs ? cfg.ClientCAs.get() : &none, t, {}, true);
}

}  // namespace

// Checks the settings and builds the shared context. With ECH keys it returns before any OpenSSL
// setup, and the null ctx is what later sends connections to the engine.
errors::Result<ServerContextPtr> NewServerContext(ServerConfigPtr cfg) {
  if (!cfg || !cfg->Certificate) return {nullptr, Error::New("tls: no server certificate")};
  auto sc = std::make_shared<ServerContext>();
  if (cfg->EchKeys) {
    if (cfg->ClientAuth != ClientAuthType::NoClientCert)
      return {nullptr, Error::New("tls: client certificates are not asked for together with ECH keys")};
    sc->cfg = cfg;
    return {std::move(sc), {}};
  }
  sc->ctx = SSL_CTX_new(TLS_server_method());
  if (!sc->ctx) return {nullptr, Error::New("tls: " + LastSslError())};
  sc->cfg = cfg;
  SSL_CTX_set_min_proto_version(sc->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(sc->ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_keylog_callback(sc->ctx, &KeepSecrets);
  // The server picks the TLS 1.3 suite: AES-128-GCM, the fastest with AES
  // instructions, unless the client puts ChaCha20 first (it has none).
  SSL_CTX_set_ciphersuites(sc->ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(sc->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_cert_cb(sc->ctx, &ServerCertCallback, sc.get());
  // This replaces OpenSSL's own chain check, so the verify mode set below governs whether a
  // certificate is asked for and demanded, not which CAs it must lead to.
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
      // SSL_VERIFY_PEER alone sends the request but accepts a client that answers without a
      // certificate; the extra flag in the next group turns that answer into a failure.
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
      // Each name is preceded by its length in one byte: "h2" and "http/1.1" become 02 h2 08
      // http/1.1, 12 bytes in all.
      sc->alpn.push_back(static_cast<char>(p.size()));
      sc->alpn += p;
    }
    SSL_CTX_set_alpn_select_cb(sc->ctx, &AlpnCallback, sc.get());
  }
  return {std::move(sc), {}};
}

namespace {

// Returns null when OpenSSL cannot create the SSL object. Server turns that into an error, while
// NewServerConn passes the null on to its caller.
std::shared_ptr<SslConn> MakeServerConn(net::ConnPtr conn, const ServerContextPtr& sctx) {
  SSL* ssl = SSL_new(sctx->ctx);
  if (!ssl) return nullptr;
  SSL_set_accept_state(ssl);
  VerifyState st;
  if (Verifies(sctx->cfg->ClientAuth)) {
    st.verify = [sctx](const std::vector<X509*>& chain) -> Error { return VerifyClient(chain, *sctx->cfg); };
  }
  // The context stays alive as long as a connection uses it.
  auto c = std::shared_ptr<SslConn>(new SslConn(std::move(conn), ssl, std::move(st), sctx->cfg->HandshakeTimeout),
                                    [sctx](SslConn* p) { delete p; });
  return c;
}

}  // namespace

std::shared_ptr<Conn> NewServerConn(net::ConnPtr conn, const ServerContextPtr& sctx) {
  if (!sctx->ctx)
    return std::make_shared<EngineServerConn>(transport::tls13::Conn::Server(std::move(conn), sctx->EngineConfig()),
                                              sctx->cfg->HandshakeTimeout);
  return MakeServerConn(std::move(conn), sctx);
}

Error VerifyClientChain(const std::vector<std::string>& derChain, const ServerConfig& cfg) {
  auto parsed = ParseChainDER(derChain);
  if (!parsed) return Error::New("tls: failed to parse client certificate");
  // The chain holds bare pointers to certificates that parsed owns, so parsed has to live until
  // the check returns.
  return VerifyClient(parsed->chain, cfg);
}

Task<ServerResult> Server(ContextPtr ctx, net::ConnPtr conn, ServerContextPtr sctx) {
  if (!sctx->ctx) {
    auto tls = transport::tls13::Conn::Server(conn, sctx->EngineConfig());
    if (Error e = co_await tls->Handshake(std::move(ctx))) co_return ServerResult{nullptr, e};
    // The caller's ctx has already bounded the handshake, hence no timeout. The wrapper still
    // starts unshaken, so its first read or write calls the engine's Handshake once more.
    co_return ServerResult{std::make_shared<EngineServerConn>(std::move(tls), Duration::zero()), {}};
  }
  auto c = MakeServerConn(conn, sctx);
  if (!c) co_return ServerResult{nullptr, Error::New("tls: " + LastSslError())};
  if (Error e = co_await c->Handshake(std::move(ctx))) co_return ServerResult{nullptr, e};
  co_return ServerResult{std::move(c), {}};
}

}  // namespace ostrel::tls
