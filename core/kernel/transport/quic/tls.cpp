#include "core/kernel/transport/quic/tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::quic {
namespace {

constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr int kTransportParamsExt = 0x39;

class LruTickets final : public TicketCache {
 public:
  explicit LruTickets(std::size_t cap) : cap_(cap ? cap : 1) {}
  std::vector<std::uint8_t> Get(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }
  void Put(const std::string& key, std::vector<std::uint8_t> ticket) override {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.first = std::move(ticket);
      order_.splice(order_.begin(), order_, it->second.second);
      return;
    }
    order_.push_front(key);
    map_.emplace(key, std::make_pair(std::move(ticket), order_.begin()));
    while (map_.size() > cap_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::size_t cap_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::pair<std::vector<std::uint8_t>, std::list<std::string>::iterator>> map_;
};

Suite SuiteOf(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_256_GCM: return Suite::Aes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return Suite::Chacha20Poly1305;
    default: return Suite::Aes128Gcm;
  }
}

gnutls_record_encryption_level_t ToGnutls(Level l) {
  switch (l) {
    case Level::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case Level::Early: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case Level::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    default: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
}

Level FromGnutls(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return Level::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return Level::Early;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return Level::Handshake;
    default: return Level::Application;
  }
}

Error GnutlsError(std::string_view what, int rv) {
  return Error::New(Sprintf("quic tls: %s: %s", what, std::string(gnutls_strerror(rv))));
}

gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

// A DER pair in GnuTLS's form.
struct NativePair {
  KeyPairDER der;
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;
  NativePair() = default;
  NativePair(const NativePair&) = delete;
  NativePair& operator=(const NativePair&) = delete;
  ~NativePair() {
    for (auto& p : pcerts) gnutls_pcert_deinit(&p);
    if (key) gnutls_privkey_deinit(key);
  }
};

errors::Result<std::shared_ptr<NativePair>> ImportPair(KeyPairDER der, std::string_view what) {
  if (der.chain.empty()) return Error::New(Sprintf("quic tls: %s: no certificate", what));
  auto p = std::make_shared<NativePair>();
  p->der = std::move(der);
  for (const auto& c : p->der.chain) {
    gnutls_pcert_st pc{};
    gnutls_datum_t d = Datum(c);
    int rv = gnutls_pcert_import_x509_raw(&pc, &d, GNUTLS_X509_FMT_DER, 0);
    if (rv < 0) return GnutlsError(what, rv);
    p->pcerts.push_back(pc);
  }
  int rv = gnutls_privkey_init(&p->key);
  if (rv >= 0) {
    gnutls_datum_t d = Datum(p->der.key);
    rv = gnutls_privkey_import_x509_raw(p->key, &d, GNUTLS_X509_FMT_DER, nullptr, 0);
  }
  if (rv < 0) return GnutlsError(what, rv);
  return {std::move(p), Error{}};
}

}  // namespace

std::shared_ptr<TicketCache> NewTicketCache(std::size_t capacity) { return std::make_shared<LruTickets>(capacity); }

int VerifyPeerChain(gnutls_session_t s);
int RetrieveServerPair(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int, gnutls_pcert_st**,
                       unsigned*, gnutls_privkey_t*);

class TlsServerContext {
 public:
  ~TlsServerContext() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (ticketKey.data) gnutls_free(ticketKey.data);
    if (antiReplay) gnutls_anti_replay_deinit(antiReplay);
  }
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticketKey{nullptr, 0};
  gnutls_anti_replay_t antiReplay = nullptr;
  // The pair source, asked at each handshake; the pair last imported.
  KeyPairSource source;
  std::mutex pairMu;
  std::shared_ptr<NativePair> pair;
  std::shared_ptr<NativePair> Current() {
    KeyPairDER now = source();
    std::lock_guard lk(pairMu);
    if (!pair || pair->der.chain != now.chain || pair->der.key != now.key) {
      auto [p, err] = ImportPair(std::move(now), "load certificate");
      if (err) return pair;  // a pair that does not load leaves the old one in service
      pair = std::move(p);
    }
    return pair;
  }
  std::vector<std::string> alpn;
  bool earlyData = false;
  bool requestClientCert = false, requireClientCert = false, verifyClientChain = false;
  PeerChainVerifier verifyClient;
  // Seen early-data client hellos, bounded.
  std::mutex mu;
  std::set<std::string> seen;
  std::list<std::string> seenOrder;
};

static int AntiReplayAdd(void* ptr, time_t, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* ctx = static_cast<TlsServerContext*>(ptr);
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  std::lock_guard lk(ctx->mu);
  if (!ctx->seen.insert(k).second) return GNUTLS_E_DB_ENTRY_EXISTS;
  ctx->seenOrder.push_back(k);
  while (ctx->seenOrder.size() > 65536) {
    ctx->seen.erase(ctx->seenOrder.front());
    ctx->seenOrder.pop_front();
  }
  return 0;
}

errors::Result<std::shared_ptr<TlsServerContext>> NewTlsServerContext(const TlsServerConfig& cfg) {
  auto ctx = std::make_shared<TlsServerContext>();
  int rv = gnutls_certificate_allocate_credentials(&ctx->cred);
  if (rv < 0) return GnutlsError("credentials", rv);
  if (cfg.certificate) {
    ctx->source = cfg.certificate;
    auto [p, err] = ImportPair(ctx->source(), "load certificate");
    if (err) return err;
    ctx->pair = std::move(p);
    gnutls_certificate_set_retrieve_function2(ctx->cred, RetrieveServerPair);
  } else {
    rv = gnutls_certificate_set_x509_key_file(ctx->cred, cfg.certFile.c_str(), cfg.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return GnutlsError("load certificate", rv);
  }
  ctx->requireClientCert = cfg.requireClientCertificate;
  ctx->requestClientCert = cfg.requestClientCertificate || cfg.requireClientCertificate;
  ctx->verifyClient = cfg.verifyClient;
  if (ctx->requestClientCert) {
    gnutls_certificate_set_verify_function(ctx->cred, VerifyPeerChain);
    if (!cfg.verifyClient && !cfg.clientCaFile.empty()) {
      rv = gnutls_certificate_set_x509_trust_file(ctx->cred, cfg.clientCaFile.c_str(), GNUTLS_X509_FMT_PEM);
      if (rv < 0) return GnutlsError("client CA", rv);
      ctx->verifyClientChain = true;
    } else if (!cfg.verifyClient) {
      return Error::New("quic: client certificates asked for without roots or a verifier to check them");
    }
  }
  rv = gnutls_session_ticket_key_generate(&ctx->ticketKey);
  if (rv < 0) return GnutlsError("ticket key", rv);
  ctx->alpn = cfg.alpn;
  ctx->earlyData = cfg.enableEarlyData;
  if (cfg.enableEarlyData) {
    rv = gnutls_anti_replay_init(&ctx->antiReplay);
    if (rv < 0) return GnutlsError("anti-replay", rv);
    gnutls_anti_replay_set_add_function(ctx->antiReplay, AntiReplayAdd);
    gnutls_anti_replay_set_ptr(ctx->antiReplay, ctx.get());
  }
  return {std::move(ctx), Error{}};
}

struct TlsSession::Impl {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t ownCred = nullptr;
  std::vector<std::uint8_t> params;
  Hooks hooks;
  TlsSession* owner = nullptr;
  std::shared_ptr<TicketCache> tickets;
  std::string ticketKey;
  PeerChainVerifier verifyPeer;
  Error verifyErr;  // why verifyPeer refused the chain
  std::string serverName;  // GnuTLS keeps a pointer to it for verification
  bool paramsOk = true;
  std::shared_ptr<TlsServerContext> server;
  std::shared_ptr<NativePair> pair;  // the certificate this handshake uses
  ~Impl() {
    if (s) gnutls_deinit(s);
    if (ownCred) gnutls_certificate_free_credentials(ownCred);
  }
};

struct TlsGlue {
  static TlsSession::Impl* Of(gnutls_session_t s) { return static_cast<TlsSession::Impl*>(gnutls_session_get_ptr(s)); }

  static int Secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr,
                    std::size_t n) {
    auto* im = Of(s);
    Suite suite = SuiteOf(level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_cipher_get(s) : gnutls_cipher_get(s));
    if (im->hooks.secret)
      im->hooks.secret(FromGnutls(level), suite, static_cast<const std::uint8_t*>(rd),
                       static_cast<const std::uint8_t*>(wr), n);
    return 0;
  }
  static int Read(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t htype,
                  const void* data, std::size_t n) {
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    auto* im = Of(s);
    if (im->hooks.handshakeData) im->hooks.handshakeData(FromGnutls(level), Bytes(static_cast<const std::uint8_t*>(data), n));
    return 0;
  }
  static int Alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) {
    auto* im = Of(s);
    im->owner->alert_ = static_cast<std::uint8_t>(desc);
    if (im->hooks.alert) im->hooks.alert(static_cast<std::uint8_t>(desc));
    return 0;
  }
  static int ParamsRecv(gnutls_session_t s, const unsigned char* data, std::size_t n) {
    auto* im = Of(s);
    if (im->hooks.peerParams && !im->hooks.peerParams(Bytes(data, n))) {
      im->paramsOk = false;
      return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
    }
    return 0;
  }
  static int ParamsSend(gnutls_session_t s, gnutls_buffer_t ext) {
    auto* im = Of(s);
    if (gnutls_buffer_append_data(ext, im->params.data(), im->params.size()) != 0) return -1;
    return 0;
  }
  static int TicketHook(gnutls_session_t s, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
    if (when != GNUTLS_HOOK_POST) return 0;
    auto* im = Of(s);
    if (!im->tickets) return 0;
    gnutls_datum_t d{nullptr, 0};
    if (gnutls_session_get_data2(s, &d) == 0) {
      // Stored as: 4-byte ticket length, ticket, then the extra bytes.
      std::vector<std::uint8_t> v = {static_cast<std::uint8_t>(d.size >> 24), static_cast<std::uint8_t>(d.size >> 16),
                                     static_cast<std::uint8_t>(d.size >> 8), static_cast<std::uint8_t>(d.size)};
      v.insert(v.end(), d.data, d.data + d.size);
      if (im->hooks.ticketExtra) {
        auto extra = im->hooks.ticketExtra();
        v.insert(v.end(), extra.begin(), extra.end());
      }
      im->tickets->Put(im->ticketKey, std::move(v));
      gnutls_free(d.data);
    }
    return 0;
  }
  static int Verify(gnutls_session_t s) {
    auto* im = Of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    // A client that had no certificate to give, where one was only asked for.
    if (im->server && n == 0 && !im->server->requireClientCert) return 0;
    if (im->server && im->server->verifyClientChain) {
      unsigned status = 0;
      if (gnutls_certificate_verify_peers2(s, &status) < 0 || status != 0) return GNUTLS_E_CERTIFICATE_ERROR;
      return 0;
    }
    if (!im->verifyPeer) return 0;
    std::vector<std::string> chain;
    for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    im->verifyErr = im->verifyPeer(chain, im->serverName);
    return im->verifyErr ? GNUTLS_E_CERTIFICATE_ERROR : 0;
  }

  static int ServerPair(gnutls_session_t s, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                        gnutls_pcert_st** pcert, unsigned* n, gnutls_privkey_t* key) {
    auto* im = Of(s);
    if (!im || !im->server) return -1;
    im->pair = im->server->Current();
    if (!im->pair) return -1;
    *pcert = im->pair->pcerts.data();
    *n = static_cast<unsigned>(im->pair->pcerts.size());
    *key = im->pair->key;
    return 0;
  }

  static int ClientPair(gnutls_session_t s, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                        gnutls_pcert_st** pcert, unsigned* n, gnutls_privkey_t* key) {
    auto* im = Of(s);
    if (!im || !im->pair) {
      *n = 0;
      return 0;
    }
    *pcert = im->pair->pcerts.data();
    *n = static_cast<unsigned>(im->pair->pcerts.size());
    *key = im->pair->key;
    return 0;
  }

  static Error Common(TlsSession::Impl* im, unsigned flags) {
    int rv = gnutls_init(&im->s, flags);
    if (rv < 0) return GnutlsError("init", rv);
    gnutls_session_set_ptr(im->s, im);
    rv = gnutls_priority_set_direct(im->s, kPriority, nullptr);
    if (rv < 0) return GnutlsError("priority", rv);
    gnutls_handshake_set_secret_function(im->s, Secret);
    gnutls_handshake_set_read_function(im->s, Read);
    gnutls_alert_set_read_function(im->s, Alert);
    rv = gnutls_session_ext_register(im->s, "QUIC Transport Parameters", kTransportParamsExt, GNUTLS_EXT_TLS,
                                     ParamsRecv, ParamsSend, nullptr, nullptr, nullptr,
                                     GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (rv < 0) return GnutlsError("transport parameters extension", rv);
    return {};
  }

  static Error SetAlpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
    if (alpn.empty()) return {};
    std::vector<gnutls_datum_t> d;
    for (const auto& a : alpn)
      d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
    return rv < 0 ? GnutlsError("alpn", rv) : Error{};
  }
};

int VerifyPeerChain(gnutls_session_t s) { return TlsGlue::Verify(s); }

int RetrieveServerPair(gnutls_session_t s, const gnutls_datum_t* ca, int nca, const gnutls_pk_algorithm_t* pk, int npk,
                       gnutls_pcert_st** pcert, unsigned* n, gnutls_privkey_t* key) {
  return TlsGlue::ServerPair(s, ca, nca, pk, npk, pcert, n, key);
}

errors::Result<std::unique_ptr<TlsSession>> TlsSession::Client(const TlsClientConfig& cfg,
                                                                std::vector<std::uint8_t> params, Hooks hooks) {
  std::unique_ptr<TlsSession> t(new TlsSession);
  t->impl_ = std::make_unique<Impl>();
  auto* im = t->impl_.get();
  im->owner = t.get();
  im->params = std::move(params);
  im->hooks = std::move(hooks);
  im->tickets = cfg.tickets;
  im->ticketKey = cfg.serverName;
  im->verifyPeer = cfg.verifyPeer;
  im->serverName = cfg.serverName;
  if (auto e = TlsGlue::Common(im, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) return e;
  int rv = gnutls_certificate_allocate_credentials(&im->ownCred);
  if (rv < 0) return GnutlsError("credentials", rv);
  // GnuTLS checks the chain itself only without the kernel's verifier.
  const bool gnutlsVerifies = !cfg.verifyPeer && !cfg.skipVerify;
  if (gnutlsVerifies) {
    if (!cfg.caFile.empty())
      rv = gnutls_certificate_set_x509_trust_file(im->ownCred, cfg.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    else
      rv = gnutls_certificate_set_x509_system_trust(im->ownCred);
    if (rv < 0) return GnutlsError("trust store", rv);
  }
  if (cfg.clientCertificate) {
    auto [p, err] = ImportPair(cfg.clientCertificate(), "client certificate");
    if (err) return err;
    im->pair = std::move(p);
    gnutls_certificate_set_retrieve_function2(im->ownCred, TlsGlue::ClientPair);
  } else if (!cfg.certFile.empty()) {
    rv = gnutls_certificate_set_x509_key_file(im->ownCred, cfg.certFile.c_str(), cfg.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return GnutlsError("client certificate", rv);
  }
  gnutls_certificate_set_verify_function(im->ownCred, TlsGlue::Verify);
  rv = gnutls_credentials_set(im->s, GNUTLS_CRD_CERTIFICATE, im->ownCred);
  if (rv < 0) return GnutlsError("credentials", rv);
  if (!cfg.serverName.empty())
    gnutls_server_name_set(im->s, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size());
  if (gnutlsVerifies)
    gnutls_session_set_verify_cert(im->s, im->serverName.empty() ? nullptr : im->serverName.c_str(), 0);
  if (auto e = TlsGlue::SetAlpn(im->s, cfg.alpn, GNUTLS_ALPN_MANDATORY)) return e;
  gnutls_handshake_set_hook_function(im->s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, TlsGlue::TicketHook);
  if (cfg.tickets) {
    auto stored = cfg.tickets->Get(cfg.serverName);
    if (stored.size() >= 4) {
      std::size_t n = (std::size_t{stored[0]} << 24) | (std::size_t{stored[1]} << 16) | (std::size_t{stored[2]} << 8) |
                      stored[3];
      if (n <= stored.size() - 4 && gnutls_session_set_data(im->s, stored.data() + 4, n) == 0) {
        t->resuming_ = true;
        t->ticketExtra_.assign(stored.begin() + 4 + static_cast<std::ptrdiff_t>(n), stored.end());
      }
    }
  }
  return {std::move(t), Error{}};
}

errors::Result<std::unique_ptr<TlsSession>> TlsSession::Server(const std::shared_ptr<TlsServerContext>& ctx,
                                                                std::vector<std::uint8_t> params, Hooks hooks) {
  std::unique_ptr<TlsSession> t(new TlsSession);
  t->impl_ = std::make_unique<Impl>();
  auto* im = t->impl_.get();
  im->owner = t.get();
  im->params = std::move(params);
  im->hooks = std::move(hooks);
  im->server = ctx;
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | (ctx->earlyData ? GNUTLS_ENABLE_EARLY_DATA : 0);
  if (auto e = TlsGlue::Common(im, flags)) return e;
  int rv = gnutls_credentials_set(im->s, GNUTLS_CRD_CERTIFICATE, ctx->cred);
  if (rv < 0) return GnutlsError("credentials", rv);
  rv = gnutls_session_ticket_enable_server(im->s, &ctx->ticketKey);
  if (rv < 0) return GnutlsError("tickets", rv);
  if (ctx->earlyData) {
    gnutls_anti_replay_enable(im->s, ctx->antiReplay);
    gnutls_record_set_max_early_data_size(im->s, 0xffffffffu);
  }
  if (ctx->requestClientCert) {
    gnutls_certificate_server_set_request(im->s, ctx->requireClientCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    im->verifyPeer = ctx->verifyClient;
  }
  if (auto e = TlsGlue::SetAlpn(im->s, ctx->alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) return e;
  return {std::move(t), Error{}};
}

TlsSession::~TlsSession() = default;

Error TlsSession::Start() { return Provide(Level::Initial, {}); }

Error TlsSession::Provide(Level level, Bytes data) {
  gnutls_session_t s = impl_->s;
  if (!data.empty()) {
    int rv = gnutls_handshake_write(s, ToGnutls(level), data.data(), data.size());
    if (rv != 0 && gnutls_error_is_fatal(rv)) {
      gnutls_alert_send_appropriate(s, rv);
      return GnutlsError("handshake", rv);
    }
  }
  if (!done_) {
    int rv = gnutls_handshake(s);
    if (rv < 0) {
      if (!gnutls_error_is_fatal(rv)) return {};
      gnutls_alert_send_appropriate(s, rv);
      if (impl_->verifyErr) return impl_->verifyErr;
      if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t out{nullptr, 0};
        std::string why;
        if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(s),
                                                         GNUTLS_CRT_X509, &out, 0) == 0) {
          why.assign(reinterpret_cast<const char*>(out.data), out.size);
          gnutls_free(out.data);
        }
        return Error::New(Sprintf("quic tls: certificate verification failed: %s", why));
      }
      return GnutlsError("handshake", rv);
    }
    done_ = true;
  }
  return {};
}

Error TlsSession::SendTicket() {
  int rv = gnutls_session_ticket_send(impl_->s, 1, 0);
  return rv < 0 ? GnutlsError("session ticket", rv) : Error{};
}

std::string TlsSession::Alpn() const {
  gnutls_datum_t d{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(impl_->s, &d) < 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

errors::Result<std::vector<std::uint8_t>> TlsSession::ExportKeyingMaterial(Bytes label, Bytes context,
                                                                          std::size_t n) const {
  if (!done_) return Error::New("quic tls: keying material before the handshake completed");
  std::vector<std::uint8_t> out(n);
  int rv = gnutls_prf_rfc5705(impl_->s, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
                              reinterpret_cast<const char*>(context.data()), n, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return GnutlsError("exporting keying material", rv);
  return {std::move(out), Error{}};
}

bool TlsSession::EarlyDataAccepted() const {
  return (gnutls_session_get_flags(impl_->s) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

}  // namespace ostrel::quic
