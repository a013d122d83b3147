/*
 * Opens the client side of TLS over an existing connection. All clients share one SSL_CTX, whose
 * callbacks find the settings of their own connection through the VerifyState attached to the SSL.
 * Client fills in that state, wraps the SSL in an SslConn and awaits the handshake, while
 * NewClientConfig prepares the Config it expects.
 */
#include "core/kernel/component/tls/client.hpp"

#include <openssl/ssl.h>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/tls/engine.hpp"
#include "core/kernel/component/tls/internal.hpp"

namespace ostrel::tls {

using namespace detail;

namespace {

// The client certificate, whatever the server's request names.
int ClientCertCallback(SSL* ssl, void*) {
  auto* st = static_cast<VerifyState*>(SSL_get_ex_data(ssl, StateIndex()));
  const Config* cfg = st ? st->client : nullptr;
  if (!cfg || !cfg->ClientCertificate) return 1;
  // The pair is fetched during each handshake, so a reloaded one serves the next connection.
  // Returning 1 without setting a pair lets the handshake go on, and the server receives an empty
  // certificate list if it asked for one.
  CertificatePtr pair = cfg->ClientCertificate->Get();
  if (pair) UsePair(ssl, *pair);
  return 1;
}

// These are TLS 1.3 names and affect that version only; the TLS 1.2 suites keep the library's
// defaults.
constexpr const char* kClientSuites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// One context for every client: roots, pins and client certificates are
// per connection.
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Replaces OpenSSL's own chain verification entirely, so the outcome rests on VerifyCallback.
    SSL_CTX_set_cert_verify_callback(c, &VerifyCallback, nullptr);
    SSL_CTX_set_cert_cb(c, &ClientCertCallback, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_keylog_callback(c, &KeepSecrets);
    // TLS 1.3 suites fastest first on hardware with AES instructions.
    SSL_CTX_set_ciphersuites(c, kClientSuites);
    return c;
  }();
  return ctx;
}

}  // namespace

Task<ClientResult> Client(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg) {
  SSL* ssl = SSL_new(ClientContext());
  if (!ssl) co_return ClientResult{nullptr, Error::New("tls: " + LastSslError())};
  SSL_set_connect_state(ssl);
  // Server name indication carries host names only, so an IP literal in ServerName sends none.
  boost::asio::ip::address ip;
  if (!cfg->ServerName.empty() && !net::ParseIp(cfg->ServerName, ip))
    SSL_set_tlsext_host_name(ssl, cfg->ServerName.c_str());
  // The client default ignores a failed verification; this mode makes it end the handshake.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!cfg->NextProtos.empty()) {
    // ALPN wants each name behind a length byte: h2 and http/1.1 become 2, h2, 8, http/1.1, 12
    // bytes in all. A name must be 1 to 255 bytes long to fit.
    std::string wire;
    for (const auto& p : cfg->NextProtos) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  VerifyState st;
  st.verify = [cfg](const std::vector<X509*>& chain) { return VerifyPeer(chain, *cfg); };
  // The connection keeps cfg alive for the callbacks through st.verify.
  st.client = cfg.get();
  auto c = std::make_shared<SslConn>(std::move(conn), ssl, std::move(st));
  Error err = co_await c->Handshake(std::move(ctx));
  if (err) co_return ClientResult{nullptr, err};
  co_return ClientResult{std::move(c), {}};
}

errors::Result<ConfigPtr> NewClientConfig(std::string serverName, bool insecureSkipVerify,
                                            std::string_view fingerprint, std::string_view certificate,
                                            std::string_view privateKey) {
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = std::move(serverName);
  cfg->InsecureSkipVerify = insecureSkipVerify;
  Option o;
  o.TLSConfig = std::move(cfg);
  o.Fingerprint = std::string(fingerprint);
  o.Certificate = std::string(certificate);
  o.PrivateKey = std::string(privateKey);
  auto [done, err] = GetTLSConfig(std::move(o));
  if (err) return {nullptr, err};
  return {std::move(done), {}};
}

}  // namespace ostrel::tls
