#include "core/kernel/component/tls/engine.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/component/tls/internal.hpp"

namespace ostrel::tls {

Conn::~Conn() = default;

namespace detail {

namespace {
// A read of the connection takes what has arrived, up to this (or a pool
// block right after a full read); an idle connection waits holding a block
// of this size.
constexpr std::size_t kFillSize = 32768;
// A write is sealed and sent this much at a time, so its records need no
// more buffer than this.
constexpr std::size_t kWriteSlice = 1 << 18;
// The largest outgoing buffer kept between writes.
constexpr std::size_t kKeepOut = (1 << 17) + 4096;
// A copier's buffer: the largest block the pool keeps, four full records.
constexpr std::size_t kWaitBuffer = pool::kMaxSize;
// The most plaintext one record carries.
constexpr std::size_t kMaxRecord = 16384;
}  // namespace

int SslConn::BioRead(BIO* b, char* out, std::size_t n, std::size_t* got) {
  auto* c = static_cast<SslConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t have = c->inEnd_ - c->inStart_;
  if (have == 0) {
    // Nothing yet: the SSL asks for more, and Fill brings it.
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  std::size_t k = std::min(n, have);
  std::memcpy(out, c->in_.data() + c->inStart_, k);
  c->inStart_ += k;
  *got = k;
  return 1;
}

int SslConn::BioWrite(BIO* b, const char* in, std::size_t n, std::size_t* put) {
  auto* c = static_cast<SslConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const auto* p = reinterpret_cast<const std::byte*>(in);
  c->out_.insert(c->out_.end(), p, p + n);
  *put = n;
  return 1;
}

long SslConn::BioCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<SslConn*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(c->inEnd_ - c->inStart_);
    case BIO_CTRL_WPENDING: return static_cast<long>(c->out_.size());
    default: return 0;
  }
}

BIO_METHOD* SslConn::Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection buffers");
    BIO_meth_set_read_ex(b, &SslConn::BioRead);
    BIO_meth_set_write_ex(b, &SslConn::BioWrite);
    BIO_meth_set_ctrl(b, &SslConn::BioCtrl);
    return b;
  }();
  return m;
}

int StateIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

void KeepSecrets(const SSL* ssl, const char* line) {
  auto* st = static_cast<VerifyState*>(SSL_get_ex_data(ssl, StateIndex()));
  if (!st) return;
  std::string_view l(line);
  std::vector<std::uint8_t>* to = l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &st->clientSecret
                                  : l.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &st->serverSecret
                                                                              : nullptr;
  if (!to) return;
  // The line: label, client random, secret, in hex.
  std::string_view hex = l.substr(l.rfind(' ') + 1);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  to->clear();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      to->clear();
      return;
    }
    to->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
}

namespace {
void Wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}
}  // namespace

int VerifyCallback(X509_STORE_CTX* sctx, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, StateIndex())) : nullptr;
  if (!st) return 0;
  if (!st->verify) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(sctx);
  std::vector<X509*> chain;
  if (leaf) chain.push_back(leaf);
  for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
    X509* c = sk_X509_value(rest, i);
    if (c != leaf) chain.push_back(c);
  }
  st->failure = st->verify(chain);
  if (st->failure) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

bool UsePair(SSL* ssl, const Certificate& pair) {
  const auto& chain = pair.NativeChain();
  if (chain.empty()) return false;
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, static_cast<X509*>(chain[i]));
  int ok = SSL_use_cert_and_key(ssl, static_cast<X509*>(chain[0]), static_cast<EVP_PKEY*>(pair.NativeKey()), rest, 1);
  sk_X509_free(rest);
  ERR_clear_error();
  return ok == 1;
}

SslConn::SslConn(net::ConnPtr conn, SSL* ssl, VerifyState state, Duration lazyTimeout)
    : ConnWrapper(std::move(conn)), ssl_(ssl), state_(std::move(state)), lazyTimeout_(lazyTimeout) {
  BIO* bio = BIO_new(Method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_ex_data(ssl_, StateIndex(), &state_);
}

SslConn::~SslConn() {
  SSL_free(ssl_);
  ReleaseIn();
  Wipe(state_.clientSecret);
  Wipe(state_.serverSecret);
}

void SslConn::ReleaseIn() {
  if (in_.capacity() == pool::kBulkSize) pool::PutBulk(std::move(in_));
  else if (in_.capacity() > 0) (void)pool::Put(std::move(in_));
}

Task<Error> SslConn::Handshake(ContextPtr ctx) { return EnsureHandshake(std::move(ctx)); }

// One handshake for however many readers and writers ask; ctx (or the lazy
// bound) closes the connection when it ends first.
Task<Error> SslConn::EnsureHandshake(ContextPtr ctx) {
  if (handshakeDone_) co_return handshakeErr_;
  co_await handshakeMu_.Lock();
  packet::AsyncUnlock unlock(handshakeMu_);
  if (!handshakeDone_) {
    CancelFunc cancel;
    if (!ctx && lazyTimeout_ > Duration::zero()) std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), lazyTimeout_);
    Error err;
    if (ctx) {
      auto done = net::SetupContextForConn(ctx, conn_);
      err = co_await RunHandshake();
      done(&err);
    } else {
      err = co_await RunHandshake();
    }
    if (cancel) cancel();
    if (!err) HandOver();
    Wipe(state_.clientSecret);
    Wipe(state_.serverSecret);
    handshakeErr_ = err;
    handshakeDone_ = true;
  }
  co_return handshakeErr_;
}

void SslConn::HandOver() {
  std::lock_guard lk(sslMu_);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  // Anything the SSL still holds (a record it has begun) or has to send
  // keeps the records with it, as does a read error waiting its turn.
  if (SSL_version(ssl_) != TLS1_3_VERSION || !cipher || SSL_has_pending(ssl_) || !out_.empty() || pendingErr_ ||
      state_.clientSecret.empty() || state_.serverSecret.empty())
    return;
  transport::tls13::EstablishedKeys k;
  k.client = !SSL_is_server(ssl_);
  k.cipherSuite = SSL_CIPHER_get_protocol_id(cipher);
  k.readSecret = k.client ? state_.serverSecret : state_.clientSecret;
  k.writeSecret = k.client ? state_.clientSecret : state_.serverSecret;
  k.received.assign(reinterpret_cast<const std::uint8_t*>(in_.data()) + inStart_,
                    reinterpret_cast<const std::uint8_t*>(in_.data()) + inEnd_);
  rec_ = transport::tls13::Conn::Established(conn_, k);
  Wipe(k.readSecret);
  Wipe(k.writeSecret);
  if (!rec_) return;
  if (oneRecord_.load(std::memory_order_relaxed)) rec_->OneRecordPerRead();
  ReleaseIn();
  inStart_ = inEnd_ = 0;
}

bool SslConn::Held() {
  if (rec_) return rec_->Buffered();
  std::lock_guard lk(sslMu_);
  return inEnd_ > inStart_ || SSL_pending(ssl_) > 0;
}

Task<Error> SslConn::RunHandshake() {
  for (;;) {
    int r = 0, e = SSL_ERROR_NONE;
    Error err;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      if (r != 1) e = SSL_get_error(ssl_, r);
      if (r != 1 && e != SSL_ERROR_WANT_READ) err = HandshakeError();
    }
    if (r == 1) co_return co_await Flush();
    if (e == SSL_ERROR_WANT_READ) {
      if (Error fe = co_await Flush()) co_return fe;
      if (Error fe = co_await Fill()) co_return fe;
      continue;
    }
    co_await Flush();  // the alert, best effort
    co_return err;
  }
}

Task<IoResult> SslConn::Read(std::span<std::byte> p) { return ReadRecords(p, false); }

Task<IoResult> SslConn::ReadRecords(std::span<std::byte> p, bool wholeRecords) {
  if (!handshakeDone_) {
    if (Error e = co_await EnsureHandshake(nullptr)) co_return IoResult{0, e};
  } else if (handshakeErr_) {
    co_return IoResult{0, handshakeErr_};
  }
  if (p.empty()) co_return IoResult{};
  if (rec_) co_return co_await rec_->Read(p);
  for (;;) {
    std::size_t got = 0;
    int r = 0, e = SSL_ERROR_NONE;
    bool output = false;
    std::string failure;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      r = SSL_read_ex(ssl_, p.data(), p.size(), &got);
      if (r != 1) e = SSL_get_error(ssl_, r);
      // Records already received fill the rest of p without waiting; an
      // error there stays with the engine, and its reason for the next read.
      if (r == 1 && !oneRecord_.load(std::memory_order_relaxed)) {
        while (got < p.size() && (SSL_pending(ssl_) > 0 || inEnd_ > inStart_)) {
          // A record not yet opened waits for the next buffer when this one
          // may not hold all of it: the rest would go alone, a few bytes.
          if (wholeRecords && p.size() - got < kMaxRecord && SSL_pending(ssl_) == 0) break;
          std::size_t more = 0;
          int rr = SSL_read_ex(ssl_, p.data() + got, p.size() - got, &more);
          if (rr == 1) {
            got += more;
            continue;
          }
          int ee = SSL_get_error(ssl_, rr);
          if (ee != SSL_ERROR_WANT_READ && ee != SSL_ERROR_ZERO_RETURN) laterFailure_ = LastSslError();
          ERR_clear_error();
          break;
        }
      }
      if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN)
        failure = laterFailure_.empty() ? LastSslError() : laterFailure_;
      output = !out_.empty();
    }
    if (r == 1) {
      if (output) co_await Flush();
      co_return IoResult{got, {}};
    }
    if (e == SSL_ERROR_WANT_READ) {
      if (output) {
        if (Error fe = co_await Flush()) co_return IoResult{0, fe};
      }
      if (Error fe = co_await Fill()) co_return IoResult{0, fe};
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{0, errors::EOF_()};
    // The alert that tells the peer why, best effort.
    if (output) co_await Flush();
    co_return IoResult{0, Error::New("tls: " + failure)};
  }
}

Task<IoResult> SslConn::Write(std::span<const std::byte> p) {
  if (!handshakeDone_) {
    if (Error e = co_await EnsureHandshake(nullptr)) co_return IoResult{0, e};
  } else if (handshakeErr_) {
    co_return IoResult{0, handshakeErr_};
  }
  if (rec_) co_return co_await rec_->Write(p);
  std::size_t off = 0;
  while (off < p.size()) {
    std::size_t end = off + std::min(kWriteSlice, p.size() - off);
    std::string failure;
    {
      std::lock_guard lk(sslMu_);
      // A failed call leaves the queue cleared (LastSslError), so one clear
      // per slice keeps stale errors of this thread out of the calls.
      ERR_clear_error();
      while (off < end && failure.empty()) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, p.data() + off, end - off, &n) != 1) failure = LastSslError();
        off += n;
      }
    }
    if (!failure.empty()) co_return IoResult{0, Error::New("tls: " + failure)};
    if (Error fe = co_await Flush()) co_return IoResult{0, fe};
  }
  co_return IoResult{p.size(), {}};
}

bool SslConn::InitializeReadWaiter(const net::ReadWaitOptions& opts) {
  waitOpts_ = opts;
  return false;
}

Task<Error> SslConn::AwaitData() {
  if (rec_) {
    // The record layer reads on its own; only the wait is done here.
    if (rec_->Buffered()) co_return Error{};
    if (net::TcpConn* s = net::SocketBelow(conn_.get())) co_return co_await s->WaitReadable(net::Seen::kMaybeReady);
    co_return Error{};
  }
  for (;;) {
    if (Held()) co_return Error{};
    if (Error fe = co_await Fill()) co_return fe;
  }
}

Task<net::BufferReadResult> SslConn::WaitReadBuffer() {
  if (!handshakeDone_) {
    if (Error e = co_await EnsureHandshake(nullptr)) co_return net::BufferReadResult{{}, e};
  } else if (handshakeErr_) {
    co_return net::BufferReadResult{{}, handshakeErr_};
  }
  if (Error e = co_await AwaitData()) co_return net::BufferReadResult{{}, e};
  // A whole pool block: buf::NewSize makes one of this size from fresh
  // storage, and a byte less holds only three full records. With headroom
  // the payload shrinks to keep within a pool block.
  const net::ReadWaitOptions& o = waitOpts_;
  const std::size_t room = o.frontHeadroom + o.rearHeadroom;
  buf::Buffer b = room || o.mtu
                      ? o.NewBuffer(room + kMaxRecord < kWaitBuffer ? kWaitBuffer - 1 - room : kMaxRecord)
                      : buf::Buffer::Managed(pool::Get(static_cast<std::ptrdiff_t>(kWaitBuffer)), kWaitBuffer);
  IoResult r = co_await ReadRecords(b.FreeBytes(), true);
  b.Extend(r.value());
  waitOpts_.PostReturn(b);
  co_return net::BufferReadResult{std::move(b), r.err()};
}

Task<IoResult> SslConn::WriteTo(net::Conn& dst, const net::CopyProgress& progress) {
  if (!handshakeDone_) {
    if (Error e = co_await EnsureHandshake(nullptr)) co_return IoResult{0, e};
  } else if (handshakeErr_) {
    co_return IoResult{0, handshakeErr_};
  }
  auto end = [](const Error& e) { return e.Is(errors::EOF_()) ? Error{} : e; };
  std::size_t total = 0;
  // Made once records have arrived and given back before each wait, so a
  // quiet connection holds none.
  pool::Block out;
  for (;;) {
    if (!Held()) {
      if (out.data()) pool::PutBulk(std::move(out));
      if (Error e = co_await AwaitData()) co_return IoResult{total, end(e)};
    }
    if (!out.data()) out = pool::GetBulk();
    IoResult r = co_await ReadRecords(std::span(out.data(), out.capacity()), true);
    if (r.value()) {
      IoResult w = co_await dst.Write(std::span<const std::byte>(out.data(), r.value()));
      if (!w.err() && w.value() < r.value()) w = IoResult{w.value(), errors::ShortWrite()};
      if (w.err()) {
        pool::PutBulk(std::move(out));
        co_return IoResult{total, w.err()};
      }
      total += r.value();
      if (progress) progress(r.value());
    }
    if (r.err()) {
      pool::PutBulk(std::move(out));
      co_return IoResult{total, end(r.err())};
    }
  }
}

std::uint16_t SslConn::Version() const {
  return handshakeDone_ ? static_cast<std::uint16_t>(SSL_version(ssl_)) : 0;
}

std::vector<std::byte> SslConn::TakeDecrypted() {
  if (rec_) return rec_->TakeDecrypted();
  std::lock_guard lk(sslMu_);
  std::vector<std::byte> out;
  // Only what the current record still holds: no new record is read here.
  while (int pending = SSL_pending(ssl_)) {
    std::size_t at = out.size(), got = 0;
    out.resize(at + static_cast<std::size_t>(pending));
    if (SSL_read_ex(ssl_, out.data() + at, static_cast<std::size_t>(pending), &got) != 1) got = 0;
    out.resize(at + got);
    if (got == 0) break;
  }
  return out;
}

std::vector<std::byte> SslConn::TakeUndecrypted() {
  if (rec_) return rec_->TakeUndecrypted();
  std::lock_guard lk(sslMu_);
  std::vector<std::byte> out(in_.data() + inStart_, in_.data() + inEnd_);
  inStart_ = inEnd_;
  return out;
}

std::string SslConn::NegotiatedProtocol() const {
  const unsigned char* d = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &d, &n);
  return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
}

std::vector<std::string> SslConn::PeerCertificates() const {
  std::vector<std::string> out;
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf) out.push_back(ToDER(leaf));
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c != leaf && (!leaf || X509_cmp(c, leaf) != 0)) out.push_back(ToDER(c));
  }
  return out;
}

Error SslConn::HandshakeError() {
  std::string ssl = LastSslError();
  if (state_.failure) return state_.failure;
  if (SSL_is_server(ssl_) && ssl == "peer did not return a certificate")
    return Error::New("tls: client didn't provide a certificate");
  long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK && v != X509_V_ERR_APPLICATION_VERIFICATION)
    return Error::New(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v));
  return Error::New("tls: " + ssl);
}

// Moves what the engine has written out to the connection, in order: all of
// one write's records leave in one write of the connection, sent from the
// buffer the engine wrote them into.
Task<Error> SslConn::Flush() {
  if (!writeMu_.TryLock()) co_await writeMu_.Lock();
  packet::AsyncUnlock unlock(writeMu_);
  std::vector<std::byte> sending;
  for (;;) {
    {
      std::lock_guard lk(sslMu_);
      if (out_.empty()) {
        // The buffer goes back for the next records unless it grew large.
        if (out_.capacity() == 0 && sending.capacity() <= kKeepOut) {
          sending.clear();
          out_.swap(sending);
        }
        break;
      }
      sending.swap(out_);
      out_.clear();
    }
    IoResult r = co_await conn_->Write(sending);
    if (r.err()) co_return r.err();
    // The rest of the records would be lost and the stream cut mid-record.
    if (r.value() < sending.size()) co_return errors::ShortWrite();
  }
  co_return Error{};
}

// Feeds one read of the connection to the engine, read straight into the
// input buffer behind what the engine has not taken. A stream in flow (the
// last read filled its room, or the socket right below has just become
// readable) is read into a bulk block; otherwise a pool block does, and a
// socket the last read emptied is waited on holding none.
Task<Error> SslConn::Fill() {
  if (pendingErr_) co_return pendingErr_;
  bool flowing = lastFull_;
  if (!flowing && handshakeDone_) {
    if (net::TcpConn* s = net::SocketBelow(conn_.get())) {
      {
        std::lock_guard lk(sslMu_);
        if (inEnd_ == inStart_) {
          ReleaseIn();
          inStart_ = inEnd_ = 0;
        }
      }
      if (Error e = co_await s->WaitReadable(net::Seen::kMaybeReady)) co_return e;
      flowing = true;
    }
  }
  std::span<std::byte> room;
  {
    std::lock_guard lk(sslMu_);
    std::size_t live = inEnd_ - inStart_;
    std::size_t want = flowing ? pool::kBulkSize : kFillSize;
    const bool shrink = !flowing && in_.capacity() == pool::kBulkSize && live + kFillSize <= pool::kMaxSize;
    if (in_.capacity() < want || in_.capacity() - live < kFillSize / 2 || shrink) {
      pool::Block b = want == pool::kBulkSize
                          ? pool::GetBulk()
                          : pool::Get(static_cast<std::ptrdiff_t>(std::max(want, live + kFillSize)));
      if (live) std::memcpy(b.data(), in_.data() + inStart_, live);
      ReleaseIn();
      in_ = std::move(b);
    } else if (inStart_ > 0 && live) {
      std::memmove(in_.data(), in_.data() + inStart_, live);
    }
    inStart_ = 0;
    inEnd_ = live;
    room = std::span<std::byte>(in_.data() + inEnd_, in_.capacity() - inEnd_);
  }
  IoResult r = co_await conn_->Read(room);
  lastFull_ = r.value() == room.size();
  if (r.value() > 0) {
    std::lock_guard lk(sslMu_);
    inEnd_ += r.value();
  }
  if (r.err()) {
    if (r.value() > 0) pendingErr_ = r.err();
    else co_return r.err();
  }
  co_return Error{};
}

}  // namespace detail
}  // namespace ostrel::tls
