/*
 * Carries a client session from the first reset to its last key change, over a mux shared by
 * control and data packets. Handshake has to succeed first: it negotiates a key, stores it in
 * data_ and raises ready_; until then IP and ping traffic is refused. Afterwards drainControl
 * reads the control channel and runs the key changes, while writers encrypt with data_ and the
 * reader picks data_ or oldData_ by key id. keysMu_ guards those keys; endMu_ guards the end
 * reason and the handover of the TLS connection to Close.
 */
#include "core/kernel/transport/openvpn/client.hpp"

#include <cctype>
#include <cstring>
#include <ctime>

#include <lzo/lzo1x.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/tls13/conn.hpp"

namespace ostrel::transport::openvpn {

namespace {

// Times are kept as nanoseconds since this point, so a stamp fits in one atomic integer. It lies
// an hour back, so readings start well above the 0 that the stamps are initialised with.
const TimePoint kBase = Clock::now() - std::chrono::hours(1);

std::int64_t Elapsed() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kBase).count();
}

std::uint32_t UnixSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Every certificate of a PEM text in a new store; null when there is none.
std::shared_ptr<X509_STORE> LoadPool(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  int n = 0;
  // Reading stops at the first block that yields no certificate, which is also how the end of the
  // text shows. The store takes its own reference, so c is freed whether or not it was added.
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), c) == 1) ++n;
    X509_free(c);
  }
  BIO_free(bio);
  return n > 0 ? store : nullptr;
}

// The chain must lead to the CA and the leaf must be meant for a TLS server:
// a certificate of the same CA issued to a client is no server.
Error VerifyServer(const std::vector<tls13::Bytes>& chain, X509_STORE* store) {
  if (chain.empty()) return Error::New("openvpn server did not provide certificate");
  std::vector<X509*> certs;
  for (const auto& der : chain) {
    // d2i_X509 moves the pointer it is given past what it parsed, so it works on a copy.
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!c) {
      for (auto* x : certs) X509_free(x);
      return Error::New("x509: malformed certificate");
    }
    certs.push_back(c);
  }
  // The stack only borrows the certificates, which certs frees at the end. With three in the
  // chain, 1 and 2 go in as helpers for building the path and 0 is the leaf under test.
  STACK_OF(X509)* inter = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(inter, certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, certs[0], inter);
  // This purpose check accepts a leaf with no extended key usage at all, so the branch after
  // verification also demands the extension. Its presence is tested first because OpenSSL reports
  // every usage bit as set when it is missing.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  Error err;
  if (X509_verify_cert(ctx) != 1) {
    err = Errorf("x509: certificate verification failed: %s",
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  } else if ((X509_get_extension_flags(certs[0]) & EXFLAG_XKUSAGE) == 0 ||
             (X509_get_extended_key_usage(certs[0]) & XKU_SSL_SERVER) == 0) {
    err = Error::New("x509: certificate specifies an incompatible key usage: server certificate lacks TLS Web "
                     "Server Authentication");
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(inter);
  for (auto* x : certs) X509_free(x);
  return err;
}

// A limited child of ctx; its cancel function runs when the holder goes.
struct Limited {
  ContextPtr ctx;
  CancelFunc cancel;
  ~Limited() {
    if (cancel) cancel();
  }
};

}  // namespace

bool IsPingPacket(ByteView payload) {
  // The sizes are compared first, so std::equal cannot run past the constant on a longer payload.
  return payload.size() == kPingMessage.size() && std::equal(payload.begin(), payload.end(), kPingMessage.begin());
}

errors::Result<Bytes> lzo1xDecompressSafe(ByteView payload) {
  // Library setup runs once, on the first call. Its result matters only for compressed data: a
  // 0xFA payload is returned before ready is tested.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (payload.empty()) return Error::New("lzo decompression failed");
  // One framing byte leads: 1401 bytes starting with 0xFA give the 1400 behind it, 0x66 marks the
  // rest as LZO data, and any other value is an error.
  if (payload[0] == 0xFA) return {Bytes(payload.begin() + 1, payload.end()), {}};
  if (payload[0] != 0x66 || !ready) return Error::New("lzo decompression failed");
  if (payload.size() == 1) return {Bytes{}, {}};
  // No IP packet is longer than 65535 bytes; a payload that would grow
  // beyond that is refused.
  Bytes out(65535);
  // n goes in as the room in out and comes back as the length written. Output that does not fit
  // makes the call fail instead of overrunning the buffer.
  lzo_uint n = out.size();
  if (lzo1x_decompress_safe(payload.data() + 1, payload.size() - 1, out.data(), &n, nullptr) != LZO_E_OK)
    return Error::New("lzo decompression failed");
  out.resize(n);
  return {std::move(out), {}};
}

errors::Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io) {
  if (!config) return Error::New("nil openvpn client config");
  if (!io) return Error::New("nil openvpn packet io");
  // The steps that can return an error come before the client exists, so a failed New leaves no
  // task running.
  std::optional<TLSCrypt> crypt;
  if (!config->TLSCryptKey.empty()) {
    auto t = TLSCrypt::New(config->TLSCryptKey, true);
    if (!t.ok()) return t.err();
    crypt = std::move(t).value();
  }
  auto sid = NewSessionID();
  if (!sid.ok()) return sid.err();
  std::shared_ptr<Client> c(new Client());
  c->config_ = std::move(config);
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(Context::Background());
  // The mux comes before the control channel, which is built on it. Its loop is tied to ctx_,
  // which Close cancels.
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  rt::Spawn(c->mux_->GetExecutor(), c->mux_->Run(c->ctx_), "openvpn.mux");
  c->control_ = std::make_shared<ControlChannel>(c->mux_, std::move(crypt), &UnixSeconds, sid.value());
  c->writeSem_ = std::make_unique<queue::AsyncSemaphore>(1);
  c->markSend();
  c->markReceive();
  return {std::move(c), {}};
}

// After a handshake drainControl holds a shared pointer to the client, so this runs only once that
// loop has ended. An owner therefore ends a session with Close, not by dropping its pointer.
Client::~Client() { Close(); }

void Client::markSend() { lastSendNano_.store(Elapsed(), std::memory_order_relaxed); }
void Client::markReceive() { lastReceiveNano_.store(Elapsed(), std::memory_order_relaxed); }
Duration Client::SinceSend() const {
  return std::chrono::nanoseconds(Elapsed() - lastSendNano_.load(std::memory_order_relaxed));
}
Duration Client::SinceReceive() const {
  return std::chrono::nanoseconds(Elapsed() - lastReceiveNano_.load(std::memory_order_relaxed));
}

Error Client::EndReason() const {
  std::lock_guard lk(endMu_);
  return endReason_;
}

void Client::End(Error why) {
  {
    // The first reason wins, so failures caused by the shutdown itself do not replace it. The lock
    // is released before Close, which takes the same non-recursive mutex.
    std::lock_guard lk(endMu_);
    if (!endReason_) endReason_ = std::move(why);
  }
  Close();
}

// May run more than once: from End, the owner and the destructor. The connection, still null
// before the first TLS handshake, is copied under the lock and closed outside it. A direct call
// leaves EndReason nil.
void Client::Close() {
  if (cancel_) cancel_();
  std::shared_ptr<tls13::Conn> tls;
  {
    std::lock_guard lk(endMu_);
    tls = tlsConn_;
  }
  if (tls) tls->Close();
  if (mux_) mux_->Close();
}

Task<Error> Client::waitServerReset(ContextPtr ctx) {
  const bool udp = config_->Proto != "tcp";
  int retransmits = 0;
  for (;;) {
    errors::Result<ControlPacket> r;
    if (udp) {
      Limited l;
      std::tie(l.ctx, l.cancel) = Context::WithTimeout(ctx, std::chrono::seconds(1));
      r = co_await control_->Read(l.ctx);
      // Only the one-second limit leads to a resend; if ctx itself has ended or the read failed
      // otherwise, the error below is returned. After two silent seconds the reset has been resent
      // twice and retransmits is 2.
      if (!r.ok() && !ctx->Done() && l.ctx->Done()) {
        if (Error e = co_await control_->RetransmitPending(ctx)) co_return Errorf("retransmit hard reset: %w", e);
        ++retransmits;
        continue;
      }
    } else {
      r = co_await control_->Read(ctx);
    }
    if (!r.ok()) co_return Errorf("read hard reset response after %d retransmits: %w", retransmits, r.err());
    if (r.value().opcode == Opcode::ControlHardResetServerV1)
      co_return Error::New("openvpn server replied with unsupported key method 1 reset");
    if (r.value().opcode == Opcode::ControlHardResetServerV2) co_return co_await control_->SendAck(ctx);
  }
}

errors::Result<std::shared_ptr<const tls13::ClientConfig>> Client::tlsConfig() {
  auto pool = LoadPool(config_->CA);
  if (!pool) return Error::New("parse openvpn ca certificate");
  auto cfg = std::make_shared<tls13::ClientConfig>();
  // The lambda shares ownership of the pool, so the store lives as long as the config that
  // verifies against it.
  cfg->verifyConnection = [pool](const tls13::ConnectionState& st) {
    return VerifyServer(st.peerCertificates, pool.get());
  };
  if (!TrimSpace(config_->Cert).empty() && !TrimSpace(config_->Key).empty()) {
    auto cert = tls13::LoadCertificate(config_->Cert, config_->Key);
    if (!cert.ok()) return Errorf("parse client certificate/key: %w", cert.err());
    cfg->clientCertificate = std::move(cert).value();
  }
  return {std::shared_ptr<const tls13::ClientConfig>(std::move(cfg)), {}};
}

// Resends unacknowledged control messages while the handshake runs over UDP.
Task<void> Client::retransmitLoop(ContextPtr ctx) {
  auto self = shared_from_this();
  while (!ctx->Done()) {
    {
      // The child context serves as a sleep that can be interrupted: Wait returns after two
      // seconds, or sooner when ctx ends.
      auto [t, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(2));
      co_await t->Wait();
      cancel();
    }
    if (ctx->Done()) break;
    // A co_await only on one side of && is what g++ 12 miscompiles.
    if (control_->PendingCount() == 0) continue;
    if (co_await control_->RetransmitPending(ctx)) break;
  }
}

Task<errors::Result<PushReply>> Client::Handshake(ContextPtr ctx) {
  Limited l;
  if (!ctx->Deadline()) std::tie(ctx, l.cancel) = Context::WithTimeout(ctx, std::chrono::seconds(30));
  // The session's own end ends the handshake too.
  Limited both;
  std::tie(both.ctx, both.cancel) = Context::WithCancel(ctx);
  auto link = ctx_->AfterFunc(both.cancel);
  // Takes the callback off the long-lived ctx_ on every way out. Locals are destroyed in reverse
  // order, so this happens before both goes.
  struct Unlink {
    ContextPtr c;
    Context::CallbackId id;
    ~Unlink() { c->Stop(id); }
  } unlink{ctx_, link};
  ctx = both.ctx;

  if (Error e = co_await control_->SendReset(ctx)) co_return Errorf("send hard reset: %w", e);
  if (Error e = co_await waitServerReset(ctx)) co_return e;
  Limited retransmit;
  if (config_->Proto != "tcp") {
    std::tie(retransmit.ctx, retransmit.cancel) = Context::WithCancel(ctx);
    rt::Spawn(GetExecutor(), retransmitLoop(retransmit.ctx), "openvpn.retransmit");
  }
  auto data = co_await negotiateKey(ctx, true);
  if (!data.ok()) co_return data.err();
  {
    std::lock_guard lk(keysMu_);
    data_ = std::move(data).value();
  }
  // This loop is bound to the handshake's context, which ends on return; over UDP a new one on
  // ctx_ takes over below.
  if (retransmit.cancel) retransmit.cancel();
  // The release pairs with the acquire loads in writeDataPacket and ReadIPPacket: whoever sees
  // true also sees data_ set, which is why they use it without a null check.
  ready_.store(true, std::memory_order_release);
  rt::Spawn(GetExecutor(), drainControl(ctx_), "openvpn.control");
  // Renegotiations need resends over UDP as the first handshake did.
  if (config_->Proto != "tcp") rt::Spawn(GetExecutor(), retransmitLoop(ctx_), "openvpn.retransmit");
  markSend();
  markReceive();
  co_return errors::Result<PushReply>{push_, {}};
}

// Runs TLS, exchanges key method 2 records and derives the keys from both sides' sources and
// session ids. The control channel must already be on the new key id, since the data channel is
// built with it. data_ is left to the caller, so a failure here does not disturb the key in use.
Task<errors::Result<std::unique_ptr<DataChannel>>> Client::negotiateKey(ContextPtr ctx, bool first) {
  auto tcfg = tlsConfig();
  if (!tcfg.ok()) co_return tcfg.err();
  auto cconn = std::make_shared<ControlConn>(control_);
  if (auto d = ctx->Deadline()) (void)cconn->SetDeadline(*d);
  auto tr = co_await tls13::Client(ctx, cconn, tcfg.value());
  if (tr.err) co_return Errorf("openvpn tls handshake: %w", tr.err);
  {
    // The earlier key's TLS session is dropped, not closed: closing it
    // would close the transport both share.
    std::lock_guard lk(endMu_);
    tlsConn_ = tr.conn;
  }

  const std::string options =
      InstallScriptOptionsString(config_->Proto, config_->Cipher, config_->Auth, config_->CompLZO);
  const std::string peerInfo = InstallScriptPeerInfo(config_->Cipher, config_->CompLZO);
  auto rec = NewClientKeyMethod2Record(options, peerInfo, std::string(TrimSpace(config_->Username)),
                                       config_->Password);
  if (!rec.ok()) co_return rec.err();
  const Bytes km = rec.value().MarshalClient();
  if (auto w = co_await tlsConn_->Write(std::as_bytes(std::span(km))); !w.ok())
    co_return Errorf("write key method 2 client record: %w", w.err());
  auto server = co_await readServerKeyMethod(ctx);
  if (!server.ok()) co_return server.err();
  KeySource2 sources{rec.value().sources.client, server.value().sources.server};
  auto keys = DeriveClientKeyMaterial(sources, control_->LocalSessionID(), control_->RemoteSessionID(),
                                      config_->DataCipherKeyLength());
  if (!keys.ok()) co_return Errorf("derive data channel keys: %w", keys.err());
  if (first) {
    // sizeof counts the closing zero, so 13 bytes go out. Later keys skip this exchange and reuse
    // the peerID from the first push_.
    static constexpr char kPushRequest[] = "PUSH_REQUEST";
    if (auto w = co_await tlsConn_->Write(std::as_bytes(std::span(kPushRequest, sizeof kPushRequest))); !w.ok())
      co_return Errorf("write push request: %w", w.err());
    auto push = co_await readPushReply(ctx);
    if (!push.ok()) co_return push.err();
    push_ = push.value();
  }
  auto data = DataChannel::New(&keys.value(), config_->Cipher, config_->Auth, push_.peerID, config_->MaxPacketsPerKey,
                               control_->KeyID());
  (void)cconn->SetDeadline(TimePoint{});
  co_return data;
}

namespace {
// Key ids after the first run 1..7 and wrap; 0 belongs to the first key only.
std::uint8_t NextKeyID(std::uint8_t id) { return static_cast<std::uint8_t>(id % 7 + 1); }
// How long the old key still opens packets in flight.
constexpr auto kTransitionWindow = std::chrono::seconds(60);
// How long a renegotiation may take.
constexpr auto kHandWindow = std::chrono::seconds(60);
}  // namespace

Task<Error> Client::renegotiate(ContextPtr ctx) {
  Limited l;
  std::tie(l.ctx, l.cancel) = Context::WithTimeout(ctx, kHandWindow);
  auto data = co_await negotiateKey(l.ctx, false);
  if (!data.ok()) co_return data.err();
  {
    // Both pointers change under one lock, so others see either the old pair or the new one. At
    // most one earlier key is kept.
    std::lock_guard lk(keysMu_);
    oldData_ = std::move(data_);
    oldDataUntil_ = Clock::now() + kTransitionWindow;
    data_ = std::move(data).value();
  }
  ++renegotiations_;
  // Lowered only once the new key is in place; otherwise a writer still on the old one, already
  // past its limit, would ask for another change.
  renegotiating_.store(false);
  co_return Error{};
}

Task<void> Client::requestRenegotiation(ContextPtr ctx) {
  auto self = shared_from_this();
  // The key id moves on before the reset goes out, so drainControl finds the server's answer
  // carrying the current id. Ids run from 0 to 7 and then continue at 1.
  control_->BeginKey(NextKeyID(control_->KeyID()), std::nullopt);
  const ByteView none;
  auto sent = co_await control_->Send(ctx, Opcode::ControlSoftResetV1, none);
  if (!sent.ok()) End(Errorf("send soft reset: %w", sent.err()));
}

std::shared_ptr<DataChannel> Client::sendKey() const {
  // The caller gets its own reference, so a key replaced meanwhile stays alive until its packet is
  // encrypted.
  std::lock_guard lk(keysMu_);
  return data_;
}

Task<Error> Client::readTLS(const ContextPtr& ctx, Bytes& got) {
  if (auto d = ctx->Deadline()) (void)tlsConn_->SetReadDeadline(*d);
  std::byte buf[4096];
  auto r = co_await tlsConn_->Read(buf);
  if (!r.ok()) co_return r.err();
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
  got.insert(got.end(), p, p + r.value());
  co_return Error{};
}

Task<errors::Result<KeyMethod2Record>> Client::readServerKeyMethod(ContextPtr ctx) {
  Bytes got;
  for (;;) {
    if (Error e = co_await readTLS(ctx, got)) co_return Errorf("read key method 2 server record: %w", e);
    auto rec = ParseServerKeyMethod2Record(got);
    if (rec.ok()) co_return rec;
    // The record may span several TLS reads: got keeps growing and is parsed again from its start
    // while it is too short. Other parse errors are final.
    if (rec.err().Is(ErrStringTruncated()) || rec.err().Text().find("truncated") != std::string::npos) continue;
    co_return rec.err();
  }
}

Task<errors::Result<PushReply>> Client::readPushReply(ContextPtr ctx) {
  Bytes got;
  for (;;) {
    if (Error e = co_await readTLS(ctx, got)) {
      if (e.Is(errors::EOF_()) && !got.empty() && ctx->Done()) co_return ctx->Err();
      co_return Errorf("read push reply: %w", e);
    }
    // Messages end with a zero byte; take each whole one.
    for (;;) {
      auto zero = std::find(got.begin(), got.end(), std::uint8_t{0});
      const bool whole = zero != got.end();
      // msg is a view into got and must not be used after the erase below. AUTH_FAILED alone is 11
      // characters; without its zero byte, another read may still bring the reason.
      std::string_view msg(reinterpret_cast<const char*>(got.data()),
                           static_cast<std::size_t>((whole ? zero : got.end()) - got.begin()));
      // A refusal is final: waiting for the deadline would only hide it.
      if (msg.starts_with("AUTH_FAILED") && (whole || msg.size() > 11))
        co_return Errorf("openvpn server refused authentication: %s", std::string(msg));
      if (msg.starts_with("PUSH_REPLY") || whole) {
        auto reply = ParsePushReply(msg);
        if (reply.ok()) co_return reply;
      }
      if (!whole) break;
      // A whole message that is no usable push reply is dropped with its zero byte, and the next
      // one in the buffer gets its turn.
      got.erase(got.begin(), zero + 1);
    }
  }
}

Task<void> Client::drainControl(ContextPtr ctx) {
  auto self = shared_from_this();
  while (!ctx->Done()) {
    auto r = co_await control_->Read(ctx);
    if (!r.ok()) break;
    const ControlPacket& p = r.value();
    if (p.opcode == Opcode::ControlSoftResetV1) {
      // Equal ids mean requestRenegotiation has already switched keys and sent the client's reset,
      // so an acknowledgement is enough. A different id means the server asked first.
      const std::uint8_t current = control_->KeyID();
      if (p.keyID != current) {
        // Only the next key id starts a renegotiation; anything else is a
        // late copy of an earlier one.
        if (p.keyID != NextKeyID(current)) continue;
        // Raised before anything is sent, so a writer reaching the packet limit does not start a
        // second change.
        renegotiating_.store(true);
        control_->BeginKey(p.keyID, p.messageID);
        const ByteView none;
        auto sent = co_await control_->Send(ctx, Opcode::ControlSoftResetV1, none);
        if (!sent.ok()) {
          End(Errorf("send soft reset: %w", sent.err()));
          break;
        }
      } else if (co_await control_->SendAck(ctx)) {
        break;
      }
      // Awaited here, not spawned: the TLS handshake needs the control messages that this loop
      // would otherwise take.
      if (Error e = co_await renegotiate(ctx)) {
        End(Errorf("openvpn key renegotiation: %w", e));
        break;
      }
      continue;
    }
    if (co_await control_->SendAck(ctx)) break;
  }
}

Task<Error> Client::writeDataPacket(ContextPtr ctx, ByteView payload, bool compress) {
  if (!ready_.load(std::memory_order_acquire)) co_return Error::New("openvpn data channel is not ready");
  // A single permit makes writers take turns, so packets reach the mux in the order they were
  // encrypted. ctx is checked after the wait because it may have ended meanwhile.
  co_await writeSem_->Acquire();
  queue::AsyncSemaphore::Permit permit(writeSem_.get());
  if (ctx->Done()) co_return ctx->Err();
  // Declared out here because payload is pointed at it and Encrypt reads it later. Packets are
  // framed but sent uncompressed: 1400 bytes become 1401.
  Bytes framed;
  if (compress && config_->LZO()) {
    framed.reserve(payload.size() + 1);
    framed.push_back(0xFA);
    framed.insert(framed.end(), payload.begin(), payload.end());
    payload = framed;
  }
  auto key = sendKey();
  auto sealed = key->Encrypt(payload);
  if (!sealed.ok()) {
    // A spent key ends the session; another encryption error costs only this packet.
    if (key->Exhausted()) End(sealed.err());
    co_return sealed.err();
  }
  // The order of the tests matters: exchange sets the flag, so it may run only once the limit is
  // reached. It returns the earlier value, so just one writer starts the change. The task gets
  // ctx_ because it can outlast this call.
  if (key->SentPackets() >= config_->RenegotiatePackets && !renegotiating_.exchange(true))
    rt::Spawn(GetExecutor(), requestRenegotiation(ctx_), "openvpn.rekey");
  if (Error e = co_await mux_->WritePacket(ctx, sealed.value())) co_return e;
  markSend();
  co_return Error{};
}

Task<Error> Client::WriteIPPacket(ContextPtr ctx, ByteView packet) {
  return writeDataPacket(std::move(ctx), packet, true);
}

Task<Error> Client::WritePing(ContextPtr ctx) { return writeDataPacket(std::move(ctx), kPingMessage, false); }

Task<PacketResult> Client::ReadIPPacket(ContextPtr ctx) {
  if (!ready_.load(std::memory_order_acquire)) co_return Error::New("openvpn data channel is not ready");
  for (;;) {
    auto p = co_await mux_->ReadDataPacket(ctx);
    if (!p.ok()) co_return p.err();
    if (p.value().empty()) continue;
    // The low three bits of the first byte select the key: 0x4A gives 2. A packet whose key is
    // neither current nor within the old key's window is skipped.
    const std::uint8_t keyID = p.value()[0] & 7;
    std::shared_ptr<DataChannel> key;
    {
      std::lock_guard lk(keysMu_);
      if (data_->KeyID() == keyID) {
        key = data_;
      } else if (oldData_ && oldData_->KeyID() == keyID && Clock::now() < oldDataUntil_) {
        key = oldData_;
      } else if (oldData_ && Clock::now() >= oldDataUntil_) {
        oldData_.reset();
      }
    }
    if (!key) continue;
    auto plain = key->Decrypt(p.value());
    // A packet that does not decrypt is dropped without ending the read. Only decrypted ones move
    // the receive time; pings count too but are not handed to the caller.
    if (!plain.ok()) continue;
    markReceive();
    if (IsPingPacket(plain.value())) continue;
    if (config_->LZO() && !plain.value().empty()) co_return lzo1xDecompressSafe(plain.value());
    co_return plain;
  }
}

}  // namespace ostrel::transport::openvpn
