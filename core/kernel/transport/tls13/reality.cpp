/*
 * Serves TLS 1.3 to clients whose ClientHello carries a valid proof in its session id, and joins
 * every other client to the destination that the dial callback opened. One auth key, derived from
 * an X25519 secret and the client random, ties both sides together: it seals 16 bytes into the
 * session id, opens them again, and keys the MAC that replaces the signature in the server's
 * certificate. RealityServe dials first, reads the hello while keeping the raw records, then
 * checks it. Those records go either to the destination or through ReplayConn into the TLS engine,
 * so neither misses a byte.
 */
#include "core/kernel/transport/tls13/reality.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <openssl/bn.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/transport/tls13/engine.hpp"
#include "core/kernel/transport/tls13/hello.hpp"

namespace ostrel::transport::tls13 {

// The client random is split: its first 20 bytes salt the extraction here, and the remaining 12
// are the AES-GCM nonce when the session id is sealed or opened. The 32 bytes returned are the key
// size AES-256 needs.
Bytes RealityAuthKey(ByteView shared, ByteView clientRandom) {
  Bytes prk = HkdfExtract(HashKind::kSha256, clientRandom.first(20), shared);
  return HkdfExpand(HashKind::kSha256, prk, View("REALITY"), 32);
}

// Writes the sealed session id into rawHello in place: 16 bytes of ciphertext and a 16-byte tag
// fill the 32-byte field exactly. Call it last, once the hello is otherwise final. If sealing
// fails the field is left zeroed.
bool SealRealitySessionId(ByteView authKey, ByteView clientRandom, Bytes& rawHello, ByteView plain) {
  if (rawHello.size() < kRealitySessionIdOffset + 32 || plain.size() != 16 || authKey.size() != 32) return false;
  std::memset(rawHello.data() + kRealitySessionIdOffset, 0, 32);
  Aead aead(AeadKind::kAes256Gcm, authKey, true);
  std::uint8_t out[32];
  std::memcpy(out, plain.data(), 16);
  // The whole hello, with its session id zeroed, is the associated data, so changing any other
  // byte afterwards makes the opening fail.
  if (!aead.Seal(clientRandom.subspan(20, 12), rawHello, std::span(out, 16),
                 std::span<std::uint8_t, Aead::kTagSize>(out + 16, Aead::kTagSize)))
    return false;
  std::memcpy(rawHello.data() + kRealitySessionIdOffset, out, 32);
  return true;
}

std::optional<std::array<std::uint8_t, 16>> OpenRealitySessionId(ByteView authKey, ByteView clientRandom,
                                                                  ByteView rawHello) {
  if (rawHello.size() < kRealitySessionIdOffset + 32 || authKey.size() != 32) return std::nullopt;
  // Work on a copy, because the caller's bytes must stay as received; the session id is zeroed in
  // it to rebuild the associated data used for sealing.
  Bytes zeroed(rawHello.begin(), rawHello.end());
  std::uint8_t sealed[32];
  std::memcpy(sealed, zeroed.data() + kRealitySessionIdOffset, 32);
  std::memset(zeroed.data() + kRealitySessionIdOffset, 0, 32);
  Aead aead(AeadKind::kAes256Gcm, authKey, false);
  if (!aead.Open(clientRandom.subspan(20, 12), zeroed, std::span(sealed, 16),
                 std::span<const std::uint8_t, Aead::kTagSize>(sealed + 16, Aead::kTagSize)))
    return std::nullopt;
  std::array<std::uint8_t, 16> plain{};
  std::memcpy(plain.data(), sealed, 16);
  return plain;
}

// HMAC-SHA512 yields 64 bytes, the length of an Ed25519 signature, which lets the result take a
// signature's place without changing any DER length.
Bytes RealityCertificateMac(ByteView authKey, ByteView ed25519Public) {
  Bytes out(64);
  unsigned n = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()),
       ed25519Public.empty() ? &kEmpty : ed25519Public.data(), ed25519Public.size(), out.data(), &n);
  return out;
}

// Recomputes the MAC over the leaf's own Ed25519 key and compares it with the signature field. A
// leaf that does not parse, or has another key type, gives false.
bool IsRealityCertificate(ByteView authKey, ByteView leafDer) {
  const unsigned char* p = leafDer.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(leafDer.size()));
  if (!x) return false;
  bool ok = false;
  EVP_PKEY* k = X509_get0_pubkey(x);
  if (k && EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519) {
    std::uint8_t pub[32];
    std::size_t n = 32;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    if (EVP_PKEY_get_raw_public_key(k, pub, &n) == 1 && sig) {
      Bytes want = RealityCertificateMac(authKey, ByteView(pub, 32));
      // The length test comes first because the view always spans 64 bytes; a shorter signature
      // would be read past its end. The signature belongs to x, so x is freed only after this.
      ok = ASN1_STRING_length(sig) == 64 && SecretEqual(want, ByteView(ASN1_STRING_get0_data(sig), 64));
    }
  }
  X509_free(x);
  return ok;
}

// Builds a self-signed Ed25519 certificate with a fresh key, then overwrites its signature with
// the MAC. Ordinary signature verification therefore fails on it; IsRealityCertificate with the
// same auth key is the matching check.
errors::Result<Certificate> MakeRealityCertificate(ByteView authKey, const std::string& serverName) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return {{}, Error::New("reality: failed to make a key")};
  std::shared_ptr<EVP_PKEY> keyOwner(key, EVP_PKEY_free);
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(x, 2);
  std::uint8_t serial[8];
  RandomBytes(serial);
  BIGNUM* bn = BN_bin2bn(serial, 8, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(serverName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Ed25519 hashes internally, so OpenSSL requires a null digest here. Signing also gives the
  // encoding a 64-byte signature field for the MAC to fill.
  bool ok = X509_sign(x, key, nullptr) > 0;
  Bytes der;
  if (ok) {
    int n = i2d_X509(x, nullptr);
    der.resize(n > 0 ? n : 0);
    // i2d_X509 advances the pointer it is given, so it gets a copy of the buffer's start.
    unsigned char* p = der.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  if (!ok || der.size() < 64) return {{}, Error::New("reality: failed to make a certificate")};
  // An Ed25519 signature is the last 64 bytes of the encoding; the MAC takes
  // its place.
  std::uint8_t pub[32];
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  Bytes mac = RealityCertificateMac(authKey, ByteView(pub, 32));
  std::memcpy(der.data() + der.size() - 64, mac.data(), 64);
  Certificate c;
  c.chain.push_back(std::move(der));
  c.key = keyOwner;
  return {c, {}};
}

// Takes the full handshake message including its 4-byte header, since the header is part of the
// associated data, while the parser gets only the body. The key agreement runs after the cheaper
// checks. On refusal why is set and ok stays false; authKey is filled only on success.
RealityCheck CheckRealityHello(const RealityServerConfig& cfg, ByteView raw) {
  RealityCheck r;
  if (raw.size() < 4 || raw[0] != 1) {
    r.why = "not a ClientHello";
    return r;
  }
  auto [h, err] = ParseClientHello(raw.subspan(4));
  if (err) {
    r.why = err.Text();
    return r;
  }
  if (h.sessionId.size() != 32) {
    r.why = "session id is not 32 bytes";
    return r;
  }
  if (std::find(h.supportedVersions.begin(), h.supportedVersions.end(), kVersionTls13) == h.supportedVersions.end()) {
    r.why = "no TLS 1.3";
    return r;
  }
  if (!cfg.serverNames.count(h.serverName)) {
    r.why = "server name not served: " + h.serverName;
    return r;
  }
  Bytes peer;
  // A plain X25519 share wins wherever it stands in the list: it overwrites a hybrid one and ends
  // the loop. Otherwise the last 32 bytes of the first 1216-byte hybrid share are used, its X25519
  // part following 1184 bytes of ML-KEM key.
  for (const auto& ks : h.keyShares) {
    if (ks.first == kGroupX25519 && ks.second.size() == 32) {
      peer = ks.second;
      break;
    }
    if (ks.first == kGroupX25519MLKEM768 && ks.second.size() == 1184 + 32 && peer.empty())
      peer.assign(ks.second.end() - 32, ks.second.end());
  }
  if (peer.empty()) {
    r.why = "no X25519 key share";
    return r;
  }
  auto [shared, xerr] = X25519(cfg.privateKey, peer);
  if (xerr) {
    r.why = xerr.Text();
    return r;
  }
  Bytes authKey = RealityAuthKey(shared, h.random);
  auto plain = OpenRealitySessionId(authKey, h.random, raw);
  if (!plain) {
    r.why = "session id does not open";
    return r;
  }
  // A limit of zero turns the clock check off.
  if (cfg.maxTimeDifference.count() != 0) {
    std::uint64_t t = 0;
    // Bytes 3 to 7 form a big-endian 40-bit number of seconds, and the current time is masked to
    // the same width. For example 00 00 00 01 2C gives 300; at time 360 the difference is 60,
    // which a limit of 60 still accepts.
    for (int i = 3; i < 8; ++i) t = t << 8 | (*plain)[i];
    std::time_t now = cfg.now ? cfg.now() : std::time(nullptr);
    std::int64_t diff = static_cast<std::int64_t>(now & 0xFFFFFFFFFFll) - static_cast<std::int64_t>(t);
    if (diff < 0) diff = -diff;
    if (std::chrono::seconds(diff) > cfg.maxTimeDifference) {
      r.why = "time difference too large";
      return r;
    }
  }
  bool known = false;
  // The loop goes through all ids without stopping at a match, so the number of comparisons does
  // not show which one matched. With no ids configured every hello is refused.
  for (const auto& id : cfg.shortIds)
    known |= SecretEqual(id, ByteView(plain->data() + 8, 8));
  if (!known) {
    r.why = "unknown short id";
    return r;
  }
  r.ok = true;
  r.authKey = std::move(authKey);
  return r;
}

namespace {

// Hands out bytes already read from the connection before reading it.
class ReplayConn final : public net::ConnWrapper<ReplayConn> {
 public:
  ReplayConn(net::ConnPtr inner, Bytes first) : ConnWrapper(std::move(inner)), first_(std::move(first)) {}
  // A read returns either stored bytes or fresh ones, never both, so it may be shorter than the
  // buffer. Once drained, the store is released and later reads go straight to the inner
  // connection.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (off_ < first_.size()) {
      std::size_t n = std::min(p.size(), first_.size() - off_);
      std::memcpy(p.data(), first_.data() + off_, n);
      off_ += n;
      if (off_ == first_.size()) Bytes().swap(first_), off_ = 0, done_ = true;
      co_return IoResult{n, {}};
    }
    co_return co_await conn_->Read(p);
  }
  // Until the stored bytes are used up, a caller reading the inner connection directly would lose
  // them.
  bool ReaderReplaceable() const override { return done_; }

 private:
  Bytes first_;
  std::size_t off_ = 0;
  bool done_ = false;
};

// Reads whole records until the first handshake message is complete; all
// bytes read are kept for the decoy. Bounded to a few records.
Task<Error> ReadHello(net::Conn& c, Bytes& wire, Bytes& hello) {
  constexpr std::size_t kMaxWire = 4 * (5 + kMaxPlaintext);
  // Start of the first record not yet taken; wire itself is never trimmed, as it must be forwarded
  // or replayed whole.
  std::size_t pos = 0;
  std::uint8_t buf[4096];
  for (;;) {
    // Take complete records out of what has arrived.
    while (wire.size() - pos >= 5) {
      std::size_t len = static_cast<std::size_t>(wire[pos + 3] << 8 | wire[pos + 4]);
      // Tested as soon as the 5 header bytes are in, so a client speaking something else is turned
      // away without waiting for a payload that may never come.
      if (wire[pos] != rec::kHandshake || len > kMaxPlaintext) co_return Error::New("reality: not a TLS hello");
      if (wire.size() - pos < 5 + len) break;
      hello.insert(hello.end(), wire.begin() + static_cast<std::ptrdiff_t>(pos + 5),
                   wire.begin() + static_cast<std::ptrdiff_t>(pos + 5 + len));
      pos += 5 + len;
      if (hello.size() >= 4) {
        // The message length is 24 bits and excludes the header: 01 00 02 00 needs 4 + 512 = 516
        // bytes. The message may span several records, hence the accumulation in hello.
        std::size_t need = 4 + (static_cast<std::size_t>(hello[1]) << 16 | static_cast<std::size_t>(hello[2]) << 8 | hello[3]);
        if (hello[0] != hs::kClientHello || need > kMaxWire) co_return Error::New("reality: not a TLS hello");
        if (hello.size() >= need) {
          // Cuts off whatever follows the message in its record, since the session id was sealed
          // over the message alone; wire still holds the rest.
          hello.resize(need);
          co_return Error{};
        }
      }
    }
    if (wire.size() >= kMaxWire) co_return Error::New("reality: hello too large");
    IoResult r = co_await c.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf), sizeof buf));
    wire.insert(wire.end(), buf, buf + r.value());
    // An error that arrives together with data is put off, so that data is parsed first.
    if (r.err() && r.value() == 0) co_return r.err();
  }
}

// Copies src to dst within the limit; the end of src half-closes dst, a
// failure closes both.
Task<void> LimitedCopy(net::ConnPtr dst, net::ConnPtr src, RealityLimit limit) {
  std::vector<std::byte> buf(16 * 1024);
  std::uint64_t moved = 0;
  // The bucket holds at least one second's worth, even when the burst is set lower than the rate.
  double capacity = static_cast<double>(std::max(limit.burstBytesPerSec, limit.bytesPerSec));
  double tokens = capacity;
  auto last = Clock::now();
  for (;;) {
    IoResult r = co_await src->Read(buf);
    if (r.value() > 0) {
      if (limit.bytesPerSec && moved + r.value() > limit.afterBytes) {
        // Only bytes beyond afterBytes are charged. With afterBytes 5000, 4000 moved and 3000
        // read, 2000 count; a full bucket of 1000 at 1000 bytes per second drops to -1000, giving
        // a one-second sleep.
        std::uint64_t limited = moved >= limit.afterBytes ? r.value() : moved + r.value() - limit.afterBytes;
        auto now = Clock::now();
        tokens = std::min(capacity, tokens + std::chrono::duration<double>(now - last).count() * limit.bytesPerSec);
        // Taken before the sleep, so the time slept refills the bucket next round and pays off the
        // debt.
        last = now;
        tokens -= static_cast<double>(limited);
        if (tokens < 0) {
          co_await rt::Sleep(std::chrono::duration_cast<Duration>(
              std::chrono::duration<double>(-tokens / static_cast<double>(limit.bytesPerSec))));
        }
      }
      moved += r.value();
      IoResult w = co_await dst->Write(std::span<const std::byte>(buf.data(), r.value()));
      if (w.err()) {
        dst->Close();
        src->Close();
        co_return;
      }
    }
    // Handled after the write, so bytes delivered along with the error still reach dst.
    if (r.err()) {
      if (r.err().Is(errors::EOF_())) {
        net::HalfClose(*dst);
      } else {
        dst->Close();
        src->Close();
      }
      co_return;
    }
  }
}

Task<void> RelayLimited(net::ConnPtr client, net::ConnPtr dest, RealityLimit up, RealityLimit down) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Waits for both directions, so after one side half-closes, the other can still finish sending.
  co_await (LimitedCopy(dest, client, up) && LimitedCopy(client, dest, down));
  client->Close();
  dest->Close();
}

}  // namespace

Task<RealityServeResult> RealityServe(net::ConnPtr raw, std::shared_ptr<const RealityServerConfig> cfg,
                                      RealityDial dial) {
  RealityServeResult out;
  auto [dest, derr] = co_await dial();
  if (derr) {
    raw->Close();
    out.err = Error::Wrap("reality: dial dest: " + derr.Text(), derr);
    co_return out;
  }
  Bytes wire, hello;
  (void)raw->SetReadDeadline(Clock::now() + cfg->helloTimeout);
  // One deadline covers the entire hello, however many reads it takes, and is cleared afterwards
  // so it cannot cut a long relay short.
  Error rerr = co_await ReadHello(*raw, wire, hello);
  (void)raw->SetReadDeadline(TimePoint{});
  RealityCheck check;
  if (!rerr) check = CheckRealityHello(*cfg, hello);
  if (rerr || !check.ok) {
    // Everyone else sees the decoy: what was read goes first, then both
    // directions are joined until they end.
    out.relayed = true;
    // Set even if the relay then runs normally; relayed tells the caller that the connection was
    // passed on.
    out.err = Error::New("reality: " + (rerr ? rerr.Text() : check.why));
    if (!wire.empty()) {
      IoResult w = co_await dest->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(wire.data()),
                                                                   wire.size()));
      if (w.err()) {
        raw->Close();
        dest->Close();
        co_return out;
      }
    }
    if (rerr && wire.empty()) {
      raw->Close();
      dest->Close();
      co_return out;
    }
    // One limited direction is enough to choose this path; LimitedCopy leaves a direction with a
    // zero rate unthrottled.
    if (cfg->fallbackUpload.bytesPerSec || cfg->fallbackDownload.bytesPerSec)
      co_await RelayLimited(raw, dest, cfg->fallbackUpload, cfg->fallbackDownload);
    else
      co_await net::Relay(raw, dest);
    co_return out;
  }
  dest->Close();
  // Cannot fail here: CheckRealityHello already parsed these same bytes.
  auto parsed = ParseClientHello(ByteView(hello).subspan(4));
  auto [cert, cerr] = MakeRealityCertificate(check.authKey, parsed.value().serverName);
  if (cerr) {
    raw->Close();
    out.err = cerr;
    co_return out;
  }
  // Built per connection, because the certificate depends on this client's auth key.
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = cert;
  // The proof certificate is Ed25519 whatever the hello lists.
  scfg->forceScheme = kEd25519;
  scfg->nextProtos = cfg->nextProtos;
  // The engine gets the raw records from the first byte, not the extracted hello, because it does
  // its own record parsing and must hash the same ClientHello into its transcript.
  auto conn = Conn::Server(std::make_shared<ReplayConn>(raw, std::move(wire)), scfg);
  (void)raw->SetDeadline(Clock::now() + cfg->helloTimeout);
  Error herr = co_await conn->Handshake();
  (void)raw->SetDeadline(TimePoint{});
  if (herr) {
    raw->Close();
    out.err = herr;
    co_return out;
  }
  out.conn = conn;
  co_return out;
}

}  // namespace ostrel::transport::tls13
