/*
 * Adapts the TLS 1.3 engine to a QUIC connection: configurations become engine settings, and
 * engine events become hook calls. Client and Server first place the hooks in a heap-allocated
 * Impl, then build callbacks that refer to them, then create the handshake. From there Start and
 * Provide drive it, while secrets, outgoing handshake bytes and the peer's parameters come back
 * through the hooks. Server sessions share one context, which supplies the current certificate
 * pair. A client may also keep tickets in an LRU cache, each stored with extra bytes that the next
 * session for that server name gets back.
 */
#include "core/kernel/transport/quic/tls.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/tls13/quic.hpp"
#include "core/kernel/transport/tls13/verify.hpp"

namespace ostrel::transport::quic {
namespace {

// The list holds the keys from most to least recently used, and each map entry holds its ticket
// with an iterator to its key in that list. The two must change together under mu_. With a
// capacity of 2, putting a and b, getting a and then putting c drops b.
class LruTickets final : public TicketCache {
 public:
  // A capacity of 0 becomes 1, so the eviction loop in Put cannot drop the entry it has just
  // added.
  explicit LruTickets(std::size_t cap) : cap_(cap ? cap : 1) {}
  std::vector<std::uint8_t> Get(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    // Even a lookup reorders the list, so Get needs the lock too. Splicing relinks the node
    // without invalidating the iterator kept in the map.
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
      // The map entry goes first, because its key is read from the list node that pop_back then
      // destroys.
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

// Ids other than the two named here, not just the AES-128 one, come out as Aes128Gcm.
Suite SuiteOf(std::uint16_t id) {
  switch (id) {
    case tls13::kAes256GcmSha384: return Suite::Aes256Gcm;
    case tls13::kChaCha20Poly1305Sha256: return Suite::Chacha20Poly1305;
    default: return Suite::Aes128Gcm;
  }
}

// Both casts go by number alone, so the two enums must give the same value to the same level.
Level LevelOf(tls13::QuicLevel l) { return static_cast<Level>(l); }
tls13::QuicLevel ToEngine(Level l) { return static_cast<tls13::QuicLevel>(l); }

// An empty file is not an error here and gives an empty string; what names the file's role in the
// error text.
errors::Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(Sprintf("quic tls: %s: cannot read %s", what, path));
  std::ostringstream s;
  s << f.rdbuf();
  return {s.str(), Error{}};
}

errors::Result<tls13::Certificate> LoadPemPair(const std::string& cert, const std::string& key, std::string_view what) {
  auto c = ReadFile(cert, what);
  if (c.err()) return c.err();
  auto k = ReadFile(key, what);
  if (k.err()) return k.err();
  auto pair = tls13::LoadCertificate(c.value(), k.value());
  if (pair.err()) return Error::New(Sprintf("quic tls: %s: %s", what, pair.err().Text()));
  return pair;
}

errors::Result<tls13::Certificate> FromDer(const KeyPairDER& der, std::string_view what) {
  std::vector<tls13::Bytes> chain;
  for (const auto& c : der.chain) chain.emplace_back(c.begin(), c.end());
  auto pair = tls13::CertificateFromDer(std::move(chain), tls13::View(der.key));
  if (pair.err()) return Error::New(Sprintf("quic tls: %s: %s", what, pair.err().Text()));
  return pair;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Roots from a PEM file.
errors::Result<std::shared_ptr<X509_STORE>> LoadRoots(const std::string& file, std::string_view what) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  // A failed allocation and a file that does not load give the same error, and the deleter frees
  // the store on that path.
  if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1)
    return Error::New(Sprintf("quic tls: %s: cannot load %s", what, file));
  return {std::move(store), Error{}};
}

std::vector<std::string> DerStrings(const std::vector<tls13::Bytes>& chain) {
  std::vector<std::string> out;
  for (const auto& c : chain) out.emplace_back(c.begin(), c.end());
  return out;
}

// The callbacks hold a reference to hooks, which therefore must stay at the same address for as
// long as the engine may call them. Both callers pass the Hooks inside the heap-allocated Impl
// that also owns the handshake.
tls13::QuicEvents EventsOf(TlsSession::Hooks& hooks) {
  tls13::QuicEvents ev;
  ev.secret = [&hooks](tls13::QuicLevel l, std::uint16_t suite, tls13::ByteView rd, tls13::ByteView wr) {
    if (!hooks.secret) return;
    // Either direction may be missing and is then passed as a null pointer. One length serves
    // both, taken from the read secret when there is one.
    std::size_t n = rd.empty() ? wr.size() : rd.size();
    hooks.secret(LevelOf(l), SuiteOf(suite), rd.empty() ? nullptr : rd.data(), wr.empty() ? nullptr : wr.data(), n);
  };
  ev.send = [&hooks](tls13::QuicLevel l, tls13::ByteView d) {
    if (hooks.handshakeData) hooks.handshakeData(LevelOf(l), d);
  };
  // Without a hook the peer's parameters are accepted.
  ev.peerParams = [&hooks](tls13::ByteView d) { return !hooks.peerParams || hooks.peerParams(d); };
  return ev;
}

}  // namespace

std::shared_ptr<TicketCache> NewTicketCache(std::size_t capacity) { return std::make_shared<LruTickets>(capacity); }

class TlsServerContext {
 public:
  std::shared_ptr<tls13::QuicServerState> state;
  // The pair source, asked at each handshake, and the pair last taken from it.
  KeyPairSource source;
  std::mutex mu;
  KeyPairDER lastDer;
  std::shared_ptr<const tls13::Certificate> pair;
  std::shared_ptr<const tls13::Certificate> Current() {
    // Without a source the pair is set once, before the context is shared, so it can be read
    // without the lock.
    if (!source) return pair;
    KeyPairDER now = source();
    // The source runs before the lock is taken, so a slow one does not hold up other handshakes,
    // but it may be called from several at once.
    std::lock_guard lk(mu);
    // The DER is parsed again only when the chain or key differs from the last pair that loaded. A
    // failed pair is not recorded in lastDer, so it is tried again at the next handshake that
    // still gets it.
    if (!pair || lastDer.chain != now.chain || lastDer.key != now.key) {
      auto p = FromDer(now, "load certificate");
      // A pair that does not load leaves the old one in service.
      if (!p.err()) {
        pair = std::make_shared<const tls13::Certificate>(std::move(p.value()));
        lastDer = std::move(now);
      }
    }
    return pair;
  }
};

errors::Result<std::shared_ptr<TlsServerContext>> NewTlsServerContext(const TlsServerConfig& cfg) {
  auto ctx = std::make_shared<TlsServerContext>();
  if (cfg.certificate) {
    ctx->source = cfg.certificate;
    // Asking the source once here makes a bad first pair fail the creation of the context, and
    // Current() then starts with a pair to fall back on.
    KeyPairDER first = ctx->source();
    auto p = FromDer(first, "load certificate");
    if (p.err()) return p.err();
    ctx->pair = std::make_shared<const tls13::Certificate>(std::move(p.value()));
    ctx->lastDer = std::move(first);
  } else {
    auto p = LoadPemPair(cfg.certFile, cfg.keyFile, "load certificate");
    if (p.err()) return p.err();
    ctx->pair = std::make_shared<const tls13::Certificate>(std::move(p.value()));
  }
  tls13::QuicServerSettings s;
  s.alpn = cfg.alpn;
  s.earlyData = cfg.enableEarlyData;
  s.requireClientCertificate = cfg.requireClientCertificate;
  // Requiring a certificate implies requesting one, so setting only requireClientCertificate still
  // leads to the verifier setup below.
  s.requestClientCertificate = cfg.requestClientCertificate || cfg.requireClientCertificate;
  if (s.requestClientCertificate) {
    if (cfg.verifyClient) {
      s.verifyClient = [v = cfg.verifyClient](const std::vector<tls13::Bytes>& chain) { return v(DerStrings(chain), {}); };
    } else if (!cfg.clientCaFile.empty()) {
      auto roots = LoadRoots(cfg.clientCaFile, "client CA");
      if (roots.err()) return roots.err();
      s.verifyClient = [roots = roots.value()](const std::vector<tls13::Bytes>& chain) {
        return tls13::VerifyChain(chain, {}, false, std::nullopt, roots.get());
      };
    } else {
      return Error::New("quic: client certificates asked for without roots or a verifier to check them");
    }
  }
  s.echKeys = cfg.echKeys;
  TlsServerContext* raw = ctx.get();
  // A shared_ptr captured here would form a cycle, since the context owns the state that owns this
  // callback. The raw pointer means the state alone does not keep the context alive; each session
  // holds the context for that.
  s.certificate = [raw] { return raw->Current(); };
  ctx->state = std::make_shared<tls13::QuicServerState>(std::move(s));
  return {std::move(ctx), Error{}};
}

struct TlsSession::Impl {
  Hooks hooks;
  std::function<void(std::vector<std::uint8_t>)> echRetry;
  std::unique_ptr<tls13::QuicHandshake> hs;
  std::shared_ptr<TlsServerContext> server;  // keeps the certificate source alive
};

errors::Result<std::unique_ptr<TlsSession>> TlsSession::Client(const TlsClientConfig& cfg,
                                                                std::vector<std::uint8_t> params, Hooks hooks) {
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<TlsSession> t(new TlsSession);
  t->impl_ = std::make_unique<Impl>();
  Impl* im = t->impl_.get();
  im->hooks = std::move(hooks);
  tls13::QuicClientSettings s;
  s.serverName = cfg.serverName;
  s.alpn = cfg.alpn;
  s.params = std::move(params);
  s.earlyData = true;
  s.echConfigList = cfg.echConfigList;
  if (cfg.verifyPeer) {
    s.verify = [v = cfg.verifyPeer](const std::vector<tls13::Bytes>& chain, const std::string& name) {
      return v(DerStrings(chain), name);
    };
  } else {
    std::shared_ptr<X509_STORE> roots;
    if (!cfg.skipVerify && !cfg.caFile.empty()) {
      auto r = LoadRoots(cfg.caFile, "trust store");
      if (r.err()) return r.err();
      roots = r.value();
    }
    // The lambda shares ownership of the roots, so the store lives as long as the settings. It
    // stays null when verification is skipped or no CA file is named.
    s.verify = [roots, skip = cfg.skipVerify](const std::vector<tls13::Bytes>& chain, const std::string& name) {
      Error e = tls13::VerifyChain(chain, name, skip, std::nullopt, roots.get());
      return e ? Error::New("quic tls: certificate verification failed: " + e.Text()) : Error{};
    };
  }
  if (cfg.clientCertificate) {
    auto p = FromDer(cfg.clientCertificate(), "client certificate");
    if (p.err()) return p.err();
    s.clientCertificate = std::move(p.value());
  } else if (!cfg.certFile.empty()) {
    auto p = LoadPemPair(cfg.certFile, cfg.keyFile, "client certificate");
    if (p.err()) return p.err();
    s.clientCertificate = std::move(p.value());
  }
  // Stored as: 4-byte ticket length, the engine's ticket, then the extra bytes.
  if (cfg.tickets) {
    auto stored = cfg.tickets->Get(cfg.serverName);
    // A cache miss gives an empty vector and fails this test, so the session simply starts without
    // a ticket.
    if (stored.size() >= 4) {
      std::size_t n = (std::size_t{stored[0]} << 24) | (std::size_t{stored[1]} << 16) | (std::size_t{stored[2]} << 8) |
                      stored[3];
      // Comparing with the size less 4 cannot wrap, as the size is known to be at least 4. For a
      // 300-byte ticket the prefix is 00 00 01 2c; with 60 extra bytes the entry is 364 long, and
      // 300 <= 360 holds. A longer claimed length leaves both the ticket and the extra bytes
      // unset.
      if (n <= stored.size() - 4) {
        s.ticket.assign(stored.begin() + 4, stored.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        t->ticketExtra_.assign(stored.begin() + 4 + static_cast<std::ptrdiff_t>(n), stored.end());
      }
    }
  }
  tls13::QuicEvents ev = EventsOf(im->hooks);
  // The raw im stays valid because Impl owns the handshake that holds this callback. The cache and
  // the server name are captured by value, since cfg may be gone when a ticket arrives.
  ev.ticket = [im, tickets = cfg.tickets, key = cfg.serverName](tls13::Bytes ticket) {
    if (!tickets) return;
    std::vector<std::uint8_t> v = {static_cast<std::uint8_t>(ticket.size() >> 24),
                                   static_cast<std::uint8_t>(ticket.size() >> 16),
                                   static_cast<std::uint8_t>(ticket.size() >> 8), static_cast<std::uint8_t>(ticket.size())};
    v.insert(v.end(), ticket.begin(), ticket.end());
    if (im->hooks.ticketExtra) {
      // The extra bytes are asked for when the ticket arrives, not when the session is created, so
      // the hook can return what it has learned from the server by then.
      auto extra = im->hooks.ticketExtra();
      v.insert(v.end(), extra.begin(), extra.end());
    }
    tickets->Put(key, std::move(v));
  };
  im->echRetry = cfg.echRetry;
  im->hs = tls13::QuicHandshake::Client(std::move(s), std::move(ev));
  return {std::move(t), Error{}};
}

errors::Result<std::unique_ptr<TlsSession>> TlsSession::Server(const std::shared_ptr<TlsServerContext>& ctx,
                                                                std::vector<std::uint8_t> params, Hooks hooks) {
  std::unique_ptr<TlsSession> t(new TlsSession);
  t->impl_ = std::make_unique<Impl>();
  Impl* im = t->impl_.get();
  im->hooks = std::move(hooks);
  im->server = ctx;
  // ctx must not be null. Its state is shared among sessions, while the parameters and hooks
  // belong to this one.
  im->hs = tls13::QuicHandshake::Server(ctx->state, std::move(params), EventsOf(im->hooks));
  return {std::move(t), Error{}};
}

TlsSession::~TlsSession() = default;

// A failure here is only recorded for lastAlert(); unlike Provide, Start does not call the alert
// hook.
Error TlsSession::Start() {
  Error e = impl_->hs->Start();
  if (e) alert_ = impl_->hs->Alert();
  return e;
}

Error TlsSession::Provide(Level level, Bytes data) {
  Error e = impl_->hs->Provide(ToEngine(level), data);
  if (e) {
    // The alert is stored before the hooks run, so lastAlert() is already right inside them. The
    // alert hook is skipped when the value is 0.
    alert_ = impl_->hs->Alert();
    if (impl_->hooks.alert && alert_) impl_->hooks.alert(alert_);
    // Retry configurations are reported only after a failed step, and only if the server sent
    // some.
    if (impl_->echRetry && !impl_->hs->EchRetryConfigs().empty()) impl_->echRetry(impl_->hs->EchRetryConfigs());
  }
  return e;
}

bool TlsSession::Done() const { return impl_->hs->Done(); }
bool TlsSession::Resuming() const { return impl_->hs->Resuming(); }
Error TlsSession::SendTicket() { return impl_->hs->SendTicket(); }
std::string TlsSession::Alpn() const { return impl_->hs->Alpn(); }
bool TlsSession::EarlyDataAccepted() const { return impl_->hs->EarlyDataAccepted(); }
std::string TlsSession::ServerName() const { return impl_->hs->ServerName(); }
bool TlsSession::EchAccepted() const { return impl_->hs->EchAccepted(); }
std::vector<std::uint8_t> TlsSession::EchRetryConfigs() const { return impl_->hs->EchRetryConfigs(); }
std::vector<std::string> TlsSession::PeerCertificates() const { return DerStrings(impl_->hs->PeerCertificates()); }
std::vector<std::uint8_t> TlsSession::ClientHelloRaw() const { return impl_->hs->ClientHelloRaw(); }

errors::Result<std::vector<std::uint8_t>> TlsSession::ExportKeyingMaterial(Bytes label, Bytes context,
                                                                          std::size_t n) const {
  // The check comes first, so the engine is not asked to export before the handshake is done.
  if (!Done()) return Error::New("quic tls: keying material before the handshake completed");
  return impl_->hs->Export(label, context, n);
}

}  // namespace ostrel::transport::quic
