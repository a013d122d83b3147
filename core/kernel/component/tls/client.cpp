#include "core/kernel/component/tls/client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/pool/pool.hpp"

namespace ostrel::tls {

namespace {

constexpr std::size_t kFillSize = 16384 + 512;  // one full record with its overhead

std::string LastSslError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(buf);
}

// PEM text as it is, or the content of the file it names.
Error LoadPEM(std::string_view textOrPath, std::string& out) {
  if (textOrPath.find("-----BEGIN") != std::string_view::npos) {
    out.assign(textOrPath);
    return {};
  }
  std::ifstream in{std::string(textOrPath), std::ios::binary};
  if (!in) return Errorf("open %s: no such file or directory", textOrPath);
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return {};
}

struct BioDel {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDel>;
using X509Ptr = std::unique_ptr<X509, X509Del>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;

BioPtr MemBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::vector<X509Ptr> ReadCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();
  return out;
}

std::array<std::uint8_t, 32> DigestOf(X509* x) {
  std::array<std::uint8_t, 32> d{};
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), d.data(), &n);
  return d;
}

// The per-connection settings the verify callback reads.
struct VerifyState {
  bool skip = false;
  std::optional<std::array<std::uint8_t, 32>> pin;
  std::string serverName;
  std::string failure;  // set when the pin check refused the chain
};

int StateIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void SetPeerName(X509_VERIFY_PARAM* param, const std::string& name) {
  boost::asio::ip::address ip;
  if (net::ParseIp(name, ip)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else if (!name.empty()) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
}

// The whole chain check: the standard one, none, or the pin.
int VerifyChain(X509_STORE_CTX* sctx, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, StateIndex())) : nullptr;
  if (!st) return X509_verify_cert(sctx);
  if (!st->pin) {
    if (st->skip) return 1;
    return X509_verify_cert(sctx);
  }
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
  std::vector<X509*> certs;
  if (leaf) certs.push_back(leaf);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c != leaf) certs.push_back(c);
  }
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (DigestOf(certs[i]) != *st->pin) continue;
    if (i == 0) return 1;
    // The pinned certificate is the only root the leaf may chain up to.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, certs[i]);
    STACK_OF(X509)* inter = sk_X509_new_null();
    for (std::size_t j = 1; j < i; ++j) sk_X509_push(inter, certs[j]);
    X509_STORE_CTX* v = X509_STORE_CTX_new();
    int ok = 0;
    if (X509_STORE_CTX_init(v, store, leaf, inter) == 1) {
      SetPeerName(X509_STORE_CTX_get0_param(v), st->serverName);
      ok = X509_verify_cert(v);
      if (ok != 1)
        st->failure = std::string("tls: failed to verify certificate: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(v));
    }
    X509_STORE_CTX_free(v);
    sk_X509_free(inter);
    X509_STORE_free(store);
    return ok == 1 ? 1 : 0;
  }
  st->failure = "tls: no certificate of the server matches the pinned fingerprint";
  return 0;
}

struct CtxDel {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

// One SSL_CTX per distinct set of trust anchors and client certificate.
Error ContextFor(const Config& cfg, CtxPtr& out) {
  static std::mutex mu;
  static std::map<std::string, CtxPtr> cache;
  std::string key = cfg.CertificatePEM + '\0' + cfg.PrivateKeyPEM + '\0' + cfg.RootsPEM;
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end()) {
    out = it->second;
    return {};
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error::New("tls: " + LastSslError());
  CtxPtr ctx(raw, CtxDel{});
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(raw);
  SSL_CTX_set_cert_verify_callback(raw, &VerifyChain, nullptr);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  if (!cfg.RootsPEM.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    for (auto& c : ReadCerts(cfg.RootsPEM)) X509_STORE_add_cert(store, c.get());
  }
  if (!cfg.CertificatePEM.empty()) {
    auto certs = ReadCerts(cfg.CertificatePEM);
    if (certs.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
    if (SSL_CTX_use_certificate(raw, certs[0].get()) != 1) return Error::New("tls: " + LastSslError());
    for (std::size_t i = 1; i < certs.size(); ++i) {
      X509_up_ref(certs[i].get());
      SSL_CTX_add0_chain_cert(raw, certs[i].get());
    }
    BioPtr kb = MemBio(cfg.PrivateKeyPEM);
    PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) {
      ERR_clear_error();
      return Error::New("tls: failed to find any PEM data in key input");
    }
    if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
      ERR_clear_error();
      return Error::New("tls: private key does not match public key");
    }
  }
  cache.emplace(std::move(key), ctx);
  out = std::move(ctx);
  return {};
}

class clientConn final : public net::ConnWrapper<clientConn, Conn> {
 public:
  clientConn(net::ConnPtr conn, ConfigPtr cfg, SSL* ssl)
      : ConnWrapper(std::move(conn)), cfg_(std::move(cfg)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    state_.skip = cfg_->InsecureSkipVerify;
    state_.pin = cfg_->Pin;
    state_.serverName = cfg_->ServerName;
    SSL_set_ex_data(ssl_, StateIndex(), &state_);
  }
  ~clientConn() override { SSL_free(ssl_); }

  Task<Error> Handshake(ContextPtr ctx) {
    auto done = net::SetupContextForConn(ctx, conn_);
    Error err;
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        err = co_await Flush();
        break;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (Error fe = co_await Flush()) {
          err = fe;
          break;
        }
        if (Error fe = co_await Fill()) {
          err = fe;
          break;
        }
        continue;
      }
      err = HandshakeError();
      co_await Flush();  // the alert, best effort
      break;
    }
    done(&err);
    co_return err;
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return IoResult{};
    for (;;) {
      std::size_t got = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, p.data(), p.size(), &got);
      if (r == 1) {
        if (BIO_ctrl_pending(wbio_) > 0) co_await Flush();
        co_return IoResult{got, {}};
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (BIO_ctrl_pending(wbio_) > 0) {
          if (Error fe = co_await Flush()) co_return IoResult{0, fe};
        }
        if (Error fe = co_await Fill()) co_return IoResult{0, fe};
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{0, errors::EOF_()};
      co_return IoResult{0, Error::New("tls: " + LastSslError())};
    }
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::size_t off = 0;
    while (off < p.size()) {
      std::size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, p.data() + off, p.size() - off, &n) != 1)
        co_return IoResult{0, Error::New("tls: " + LastSslError())};
      off += n;
    }
    if (Error fe = co_await Flush()) co_return IoResult{0, fe};
    co_return IoResult{p.size(), {}};
  }

  std::string NegotiatedProtocol() const override {
    const unsigned char* d = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &d, &n);
    return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
  }

 private:
  Error HandshakeError() {
    std::string ssl = LastSslError();
    if (!state_.failure.empty()) return Error::New(state_.failure);
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) return Error::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
    return Error::New("tls: " + ssl);
  }

  // Moves what the engine has written out to the connection, in order.
  Task<Error> Flush() {
    co_await writeMu_.Lock();
    packet::AsyncUnlock unlock(writeMu_);
    while (BIO_ctrl_pending(wbio_) > 0) {
      std::size_t pending = BIO_ctrl_pending(wbio_);
      pool::Block b = pool::Get(static_cast<std::ptrdiff_t>(std::min<std::size_t>(pending, pool::kMaxSize)));
      int n = BIO_read(wbio_, b.data(), static_cast<int>(b.size()));
      if (n <= 0) break;
      IoResult r = co_await conn_->Write(std::span<const std::byte>(b.data(), static_cast<std::size_t>(n)));
      if (r.err()) co_return r.err();
    }
    co_return Error{};
  }

  // Feeds one read of the connection to the engine.
  Task<Error> Fill() {
    if (pendingErr_) co_return pendingErr_;
    pool::Block b = pool::Get(kFillSize);
    IoResult r = co_await conn_->Read(b.span());
    if (r.value() > 0) BIO_write(rbio_, b.data(), static_cast<int>(r.value()));
    if (r.err()) {
      if (r.value() > 0) pendingErr_ = r.err();
      else co_return r.err();
    }
    co_return Error{};
  }

  ConfigPtr cfg_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  VerifyState state_;
  packet::AsyncMutex writeMu_;
  Error pendingErr_;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Conn::~Conn() = default;

Error GetTLSConfig(Config& cfg, std::string_view fingerprint, std::string_view certificate,
                   std::string_view privateKey) {
  if (!fingerprint.empty()) {
    static constexpr std::string_view kBrowsers[] = {"chrome", "firefox", "safari", "ios",    "android",
                                                     "edge",   "360",     "qq",     "random", "randomized"};
    for (auto b : kBrowsers)
      if (fingerprint == b)
        return Error::New(
            "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
            "`client-fingerprint`");
    std::string hex;
    for (char c : fingerprint)
      if (c != ':') hex.push_back(c);
    std::vector<std::uint8_t> raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = HexVal(hex[i]);
      if (hi < 0)
        return Errorf("fingerprint string decode error: %w", Error::New(Sprintf("encoding/hex: invalid byte: %q", std::string(1, hex[i]))));
      if (i + 1 == hex.size())
        return Errorf("fingerprint string decode error: %w", Error::New("encoding/hex: odd length hex string"));
      int lo = HexVal(hex[i + 1]);
      if (lo < 0)
        return Errorf("fingerprint string decode error: %w",
                      Error::New(Sprintf("encoding/hex: invalid byte: %q", std::string(1, hex[i + 1]))));
      raw.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (raw.size() != 32) return Error::New("fingerprint string length error,need sha256 fingerprint");
    std::array<std::uint8_t, 32> pin{};
    std::copy(raw.begin(), raw.end(), pin.begin());
    cfg.Pin = pin;
  }
  if (!certificate.empty() || !privateKey.empty()) {
    if (certificate.empty() || privateKey.empty())
      return Error::New("tls: certificate and private-key must be given together");
    std::string cert, key;
    if (Error e = LoadPEM(certificate, cert)) return e;
    if (Error e = LoadPEM(privateKey, key)) return e;
    cfg.CertificatePEM = std::move(cert);
    cfg.PrivateKeyPEM = std::move(key);
    CtxPtr ctx;  // loads and checks the pair now, so a bad one fails at construction
    if (Error e = ContextFor(cfg, ctx)) return e;
  }
  return {};
}

Task<ClientResult> Client(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg) {
  CtxPtr sslCtx;
  if (Error e = ContextFor(*cfg, sslCtx)) co_return ClientResult{nullptr, e};
  SSL* ssl = SSL_new(sslCtx.get());
  if (!ssl) co_return ClientResult{nullptr, Error::New("tls: " + LastSslError())};
  SSL_set_connect_state(ssl);
  boost::asio::ip::address ip;
  bool isIp = net::ParseIp(cfg->ServerName, ip);
  if (!cfg->ServerName.empty() && !isIp) SSL_set_tlsext_host_name(ssl, cfg->ServerName.c_str());
  if (!cfg->InsecureSkipVerify && !cfg->Pin) SetPeerName(SSL_get0_param(ssl), cfg->ServerName);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!cfg->NextProtos.empty()) {
    std::string wire;
    for (const auto& p : cfg->NextProtos) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto c = std::make_shared<clientConn>(std::move(conn), std::move(cfg), ssl);
  Error err = co_await c->Handshake(std::move(ctx));
  if (err) co_return ClientResult{nullptr, err};
  co_return ClientResult{std::move(c), {}};
}

std::string CertificateFingerprint(std::string_view pem) {
  auto certs = ReadCerts(pem);
  if (certs.empty()) return {};
  auto d = DigestOf(certs[0].get());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

errors::Result<ConfigPtr> NewClientConfig(std::string serverName, bool insecureSkipVerify,
                                            std::string_view fingerprint, std::string_view certificate,
                                            std::string_view privateKey) {
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = std::move(serverName);
  cfg->InsecureSkipVerify = insecureSkipVerify;
  if (Error e = GetTLSConfig(*cfg, fingerprint, certificate, privateKey)) return {nullptr, e};
  return {std::move(cfg), {}};
}

}  // namespace ostrel::tls
