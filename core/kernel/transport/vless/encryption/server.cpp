/*
 * Runs the server half of the handshake and keeps the tickets that let clients skip the key
 * exchange later. NewServer parses the configuration and Init derives the public keys; Handshake
 * then unwraps the relay chain, detects the client's cipher and branches on the first sealed
 * length into ticket or full exchange. A full exchange stores its secret through Issue, and a
 * later ticket finds it through Find. Sessions, their issue order and the clean-up marks share one
 * lock, and a background task sweeps them once a minute.
 */
#include "core/kernel/transport/vless/encryption/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/mlkem.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::transport::vless::encryption {

namespace mlkem = tls13::mlkem768;

namespace {

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads exactly b, keeping a copy in fallback when one is given.
Task<Error> ReadKept(net::Conn& c, std::span<std::uint8_t> b, Bytes* fallback) {
  // The copy is made as received, before Unwrap changes the handshake's buffer in place.
  Error e = co_await vless::ReadFull(c, b);
  if (fallback && !e) fallback->insert(fallback->end(), b.begin(), b.end());
  co_return e;
}

std::string DecimalList(ByteView b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  return s + "]";
}

// Bytes that cannot pass for the server's 16-byte prefix and a record, so
// the client learns the ticket was refused.
Bytes RefusalNoise() {
  Bytes b(static_cast<std::size_t>(randBetween(1279, 2279)));
  // The whole buffer is redrawn until neither offset 0 nor offset 16 reads as a record header.
  // CommonConn::Read takes the first 16 bytes as the iv, so the failing header is the one after
  // them.
  do tls13::RandomBytes(b);
  while (ValidHeader(ByteView(b).first(kHeaderSize)) || ValidHeader(ByteView(b).subspan(16, kHeaderSize)));
  return b;
}

}  // namespace

// With an upper bound the lifetime is drawn from the range; without one it is 50 to 99 percent of
// secondsFrom, so 600 gives 300 to 594 seconds.
std::int64_t TicketLifetime(std::int64_t secondsFrom, std::int64_t secondsTo) {
  return secondsTo != 0 ? randBetween(secondsFrom, secondsTo) : randBetween(50, 100) * secondsFrom / 100;
}

const Error& ErrExpiredTicket() {
  static const Error e = Error::New("expired ticket");
  return e;
}

// One lock covers test and insertion, so of two handshakes with the same relay key only one gets
// kFirst. The replay test comes first, so a repeated key is reported as a replay even when the
// ticket is used up.
ServerSession::Use ServerSession::Add(const RelayKey& k) {
  std::lock_guard lk(mu_);
  if (nfsKeys_.count(k)) return Use::kReplay;
  if (nfsKeys_.size() >= kMaxUsesPerTicket) return Use::kFull;
  nfsKeys_.insert(k);
  return Use::kFirst;
}

std::size_t ServerInstance::TicketHash::operator()(const Ticket& t) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, t.data(), 8);
  std::memcpy(&b, t.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

// The text is scheme, mode, lifetime and then at least one key or padding item, separated by dots.
// Empty text and "none" give a null instance without an error, so callers must check the pointer
// as well.
errors::Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return {nullptr, {}};
  Error invalid = Errorf("invaild vless decryption value: %s", std::string(text));
  std::vector<std::string_view> items = SplitText(text, '.');
  if (items.size() <= 3 || items[0] != kScheme) return {nullptr, invalid};
  int mode = XorModeOf(items[1]);
  if (mode < 0) return {nullptr, invalid};
  // "600s" gives from 600 and to 0, which TicketLifetime reads as a single value; "300-600s" gives
  // both bounds. The trailing s is optional.
  std::string_view life = items[2];
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  std::int64_t from = 0, to = 0;
  std::size_t dash = life.find('-');
  auto f = Atoi(life.substr(0, dash));
  if (f.err()) return {nullptr, invalid};
  from = f.value();
  if (dash != std::string_view::npos) {
    auto t = Atoi(life.substr(dash + 1));
    if (t.err()) return {nullptr, invalid};
    to = t.value();
  }
  std::optional<KeyItems> rest = ParseKeyItems(std::span(items).subspan(3), 32, 64);
  if (!rest) return {nullptr, invalid};
  auto s = std::make_shared<ServerInstance>();
  if (Error e = s->Init(rest->keys, std::uint32_t(mode), from, to, rest->padding))
    return {nullptr, Errorf("failed to use decryption: %w", e)};
  return {s, {}};
}

ServerInstance::~ServerInstance() = default;

Error ServerInstance::Init(const std::vector<Bytes>& keys, std::uint32_t xorMode, std::int64_t secondsFrom,
                           std::int64_t secondsTo, std::string_view padding) {
  if (initialized_) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsSKeysBytes");
  // Keys and padding are built in locals and moved into the members after the last check, so a
  // failed Init leaves the instance as it was.
  std::vector<Key> sk;
  std::vector<Bytes> pk;
  for (const Bytes& k : keys) {
    if (k.size() == 32) {
      Bytes pub = tls13::X25519PublicFromPrivate(k);
      if (pub.size() != 32) return Error::New("x25519: bad private key");
      sk.push_back({true, k});
      pk.push_back(std::move(pub));
    } else {
      if (k.size() != 64) return Error::New("mlkem768: invalid seed length");
      // A 64-byte key is a seed whose two halves generate the same key pair every time, so the
      // configuration need not hold the much larger decapsulation key.
      mlkem::KeyPair kp = mlkem::KeyGenDeterministic(ByteView(k).first(32), ByteView(k).subspan(32));
      sk.push_back({false, std::move(kp.decapsulationKey)});
      pk.push_back(std::move(kp.encapsulationKey));
    }
  }
  std::vector<PaddingItem> lens, gaps;
  if (Error e = ParsePadding(padding, lens, gaps)) return e;
  nfsSKeys_ = std::move(sk);
  nfsPKeysBytes_ = std::move(pk);
  for (const Bytes& p : nfsPKeysBytes_) hash32s_.push_back(Hash32(p));
  relaysLength_ = RelaysLengthOf(nfsPKeysBytes_);
  xorMode_ = xorMode;
  secondsFrom_ = secondsFrom;
  secondsTo_ = secondsTo;
  paddingLens_ = std::move(lens);
  paddingGaps_ = std::move(gaps);
  initialized_ = true;
  // Without a lifetime no tickets are issued and there is nothing to sweep. The task gets a weak
  // pointer so that it does not keep the instance alive, which requires that a shared_ptr already
  // owns the instance when Init runs.
  if (secondsFrom_ > 0 || secondsTo_ > 0) {
    rt::Spawn(rt::IoContext().get_executor(), CleanUp(weak_from_this()), "vless ticket clean-up");
  }
  return {};
}

// Only sets a flag: Issue then refuses new tickets, and the clean-up task ends at its next
// wake-up.
void ServerInstance::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
}

Task<void> ServerInstance::CleanUp(std::weak_ptr<ServerInstance> weak) {
  for (;;) {
    co_await rt::Sleep(std::chrono::seconds(60));
    // The strong reference is taken after the sleep and dropped at the end of each round, so the
    // instance can be destroyed while the task sleeps.
    auto self = weak.lock();
    if (!self || !self->Sweep(UnixNow())) co_return;
  }
}

bool ServerInstance::Sweep(std::int64_t unixSeconds) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  std::int64_t m = unixSeconds / 60;
  // The latest clean-up mark due by now; marks of minutes that a late wake-up
  // skipped are covered by it, since tickets are walked in issue order.
  std::optional<Ticket> last;
  // Each mark maps a minute to the last ticket issued under it. All marks up to the present minute
  // are due, and the newest of them tells how far to clear the queue. Its ticket is copied before
  // the marks are erased, since the iterator would not survive that.
  auto due = lasts_.upper_bound(m);
  if (due != lasts_.begin()) last = std::prev(due)->second;
  lasts_.erase(lasts_.begin(), due);
  if (last) {
    while (!tickets_.empty()) {
      Ticket t = tickets_.front();
      tickets_.pop_front();
      sessions_.erase(t);
      if (t == *last) break;
    }
  }
  return true;
}

std::size_t ServerInstance::Sessions() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

std::shared_ptr<ServerSession> ServerInstance::Find(const Ticket& t) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(t);
  return it == sessions_.end() ? nullptr : it->second;
}

bool ServerInstance::Issue(const Ticket& t, const Bytes& pfsKey) {
  std::unique_lock lk(mu_);
  if (closed_ || sessions_.size() >= maxSessions_) return false;
  // The longest possible lifetime is used, so marks follow issue order. Issued at second 6000 with
  // 600 seconds, a ticket gets mark 112, which falls due at second 6720; the added 2 makes up for
  // the rounding down and leaves a ticket at least a minute beyond its end.
  lasts_[(UnixNow() + std::max(secondsFrom_, secondsTo_)) / 60 + 2] = t;
  tickets_.push_back(t);
  sessions_[t] = std::make_shared<ServerSession>(pfsKey);
  return true;
}

// Decrypts the chain in place, hop by hop. Each hop holds a key share or ciphertext and, except
// for the last, 32 masked bytes that must equal the hash of the next hop's public key. The secrets
// of earlier hops serve only to unmask; the last one is returned.
errors::Result<Bytes> ServerInstance::Unwrap(std::span<std::uint8_t> chain, ByteView iv) const {
  std::size_t at = 0;
  Bytes k;
  std::unique_ptr<CTR> prev;
  for (std::size_t i = 0; i < nfsSKeys_.size(); ++i) {
    const Key& key = nfsSKeys_[i];
    std::size_t elen = key.x25519 ? 32 : mlkem::kCiphertextSize;
    std::span<std::uint8_t> E = chain.subspan(at, elen);
    // The previous hop's keystream has already covered the 32 hash bytes and goes on here over the
    // first 32 bytes of this share. The two calls must keep that order and those sizes.
    if (prev) prev->XOR(E.first(32));
    if (xorMode_ != kXorNative) NewCTR(nfsPKeysBytes_[i], iv)->XOR(E);
    if (key.x25519) {
      // X25519 ignores this bit, so accepting it would allow two encodings of the same share.
      if (E[31] & 0x80)
        return {{}, Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0")};
      auto r = tls13::X25519(key.priv, E);
      if (r.err()) return {{}, r.err()};
      k = std::move(r.value());
    } else {
      // ML-KEM does not report a bad ciphertext but yields an unrelated secret. The mismatch shows
      // up later, at the next hop's hash or at the sealed length.
      k = mlkem::Decapsulate(key.priv, E);
    }
    at += elen;
    if (i + 1 < nfsSKeys_.size()) {
      prev = NewCTR(k, iv);
      std::span<std::uint8_t> H = chain.subspan(at, 32);
      prev->XOR(H);
      if (!tls13::SecretEqual(H, hash32s_[i + 1]))
        return {{}, Errorf("unexpected hash32: %s", DecimalList(H))};
      at += 32;
    }
  }
  return {k, {}};
}

Task<CommonConnResult> ServerInstance::Handshake(net::ConnPtr conn, Bytes* fallback) {
  // Keeps the instance alive while the coroutine is suspended on the network.
  auto self = shared_from_this();
  if (!initialized_) co_return CommonConnResult{nullptr, Error::New("uninitialized")};
  auto c = std::make_shared<CommonConn>(conn, true);
  Bytes head(16 + relaysLength_);
  if (Error e = co_await ReadKept(*conn, head, fallback)) co_return CommonConnResult{nullptr, e};
  Bytes iv(head.begin(), head.begin() + 16);
  auto relay = Unwrap(std::span(head).subspan(16), iv);
  if (relay.err()) co_return CommonConnResult{nullptr, relay.err()};
  const Bytes relayKey = relay.value();

  std::array<std::uint8_t, 18> lenSealed{};
  std::array<std::uint8_t, 2> len{};
  if (Error e = co_await ReadKept(*conn, lenSealed, fallback)) co_return CommonConnResult{nullptr, e};
  std::unique_ptr<AEAD> hs = NewAEAD(iv, relayKey, true);
  // The client does not announce its cipher: AES is tried first, then ChaCha20-Poly1305 with a new
  // object whose counter starts over. The one that opens the length is used for the whole
  // connection.
  if (hs->Open(len.data(), lenSealed, {})) {
    c->UseAES = false;
    hs = NewAEAD(iv, relayKey, false);
    if (Error e = hs->Open(len.data(), lenSealed, {})) co_return CommonConnResult{nullptr, e};
  }
  // The length has opened, so the peer knows the relay secret and the bytes kept for a fallback
  // are dropped. From here on reads are no longer copied.
  if (fallback) fallback->clear();
  std::size_t length = std::size_t(len[0]) << 8 | len[1];

  // 32 is a 16-byte ticket and its tag, which selects the ticket path; a full exchange needs at
  // least 1232.
  if (length == 32) {
    if (secondsFrom_ == 0 && secondsTo_ == 0) co_return CommonConnResult{nullptr, Error::New("0-RTT is not allowed")};
    std::array<std::uint8_t, 32> sealed{};
    Ticket t{};
    if (Error e = co_await vless::ReadFull(*conn, sealed)) co_return CommonConnResult{nullptr, e};
    if (Error e = hs->Open(t.data(), sealed, {})) co_return CommonConnResult{nullptr, e};
    std::shared_ptr<ServerSession> s = Find(t);
    RelayKey rk{};
    std::memcpy(rk.data(), relayKey.data(), std::min(rk.size(), relayKey.size()));
    // An unknown ticket is treated like a used-up one and answered with noise, which sends the
    // client back to a full handshake. A replay ends without any reply.
    ServerSession::Use use = s ? s->Add(rk) : ServerSession::Use::kFull;
    if (use == ServerSession::Use::kReplay) co_return CommonConnResult{nullptr, Error::New("replay detected")};
    if (use == ServerSession::Use::kFull) {
      Bytes noise = RefusalNoise();
      co_await conn->Write(std::as_bytes(std::span(noise)));
      co_return CommonConnResult{nullptr, ErrExpiredTicket()};
    }
    // The stored exchange secret is joined with this handshake's relay secret, so connections that
    // share a ticket still get different keys.
    c->UnitedKey = s->PfsKey;
    c->UnitedKey.insert(c->UnitedKey.end(), relayKey.begin(), relayKey.end());
    // These random bytes key the server's cipher. CommonConn::Write sends them in front of the
    // first record, and for that reason the output mask skips 16 bytes.
    c->PreWrite.resize(16);
    tls13::RandomBytes(c->PreWrite);
    c->Aead = NewAEAD(c->PreWrite, c->UnitedKey, c->UseAES);
    c->PeerAead = NewAEAD(sealed, c->UnitedKey, c->UseAES);
    if (xorMode_ == kXorRandom)
      c->SetStream(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, c->PreWrite), NewCTR(c->UnitedKey, iv), 16, 0));
    co_return CommonConnResult{c, {}};
  }
  // 1232 is the 1184-byte encapsulation key, the 32-byte X25519 share and a 16-byte tag.
  if (length < 1232) co_return CommonConnResult{nullptr, Error::New("too short length")};

  Bytes body(length);
  if (Error e = co_await vless::ReadFull(*conn, body)) co_return CommonConnResult{nullptr, e};
  if (Error e = hs->Open(body.data(), body, {})) co_return CommonConnResult{nullptr, e};
  // Cuts the buffer to the two shares, 1184 + 32 bytes, because this plaintext is also the context
  // for the client's record cipher below.
  body.resize(1216);
  mlkem::Encapsulation enc = mlkem::Encapsulate(ByteView(body).first(mlkem::kEncapsulationKeySize));
  if (enc.err) co_return CommonConnResult{nullptr, enc.err};
  Bytes xPriv(32);
  tls13::RandomBytes(xPriv);
  auto x = tls13::X25519(xPriv, ByteView(body).subspan(mlkem::kEncapsulationKeySize, 32));
  if (x.err()) co_return CommonConnResult{nullptr, x.err()};
  Bytes pfsKey = enc.sharedSecret;
  pfsKey.insert(pfsKey.end(), x.value().begin(), x.value().end());
  Bytes srvPub = enc.ciphertext;
  Bytes xPub = tls13::X25519PublicFromPrivate(xPriv);
  srvPub.insert(srvPub.end(), xPub.begin(), xPub.end());
  c->UnitedKey = pfsKey;
  c->UnitedKey.insert(c->UnitedKey.end(), relayKey.begin(), relayKey.end());
  c->Aead = NewAEAD(srvPub, c->UnitedKey, c->UseAES);
  c->PeerAead = NewAEAD(body, c->UnitedKey, c->UseAES);

  Ticket ticket{};
  tls13::RandomBytes(ticket);
  // The first two ticket bytes tell the client the lifetime in seconds, so 600 is sent as 02 58.
  // They are set before Issue because the lookup compares the whole ticket. If it cannot be
  // stored, a lifetime of zero is sent instead.
  std::int64_t S = TicketLifetime(secondsFrom_, secondsTo_);
  ticket[0] = static_cast<std::uint8_t>(S >> 8);
  ticket[1] = static_cast<std::uint8_t>(S);
  if (S > 0 && !Issue(ticket, pfsKey)) ticket[0] = ticket[1] = 0;

  PaddingDraw d = CreatPadding(paddingLens_, paddingGaps_);
  // The reply is 1136 bytes of sealed shares (1088 + 32 + 16), 32 bytes of sealed ticket and then
  // the padding.
  Bytes msg(1168 + d.total);
  // The fixed nonce stays clear of the counter, which has numbered the client's messages under
  // this same key and must go on from there for its padding. Ticket and padding use the new record
  // cipher, and the client has to open them in this order.
  hs->Seal(msg.data(), srvPub, {}, &kMaxNonce);
  c->Aead->Seal(msg.data() + 1136, ticket, {});
  SealPadding(*c->Aead, std::span(msg).subspan(1168));
  if (Error e = co_await PacedWrite(*conn, msg, 1168, d)) co_return CommonConnResult{nullptr, e};

  // The client's padding is read to its end and dropped, so that the next byte on the stream
  // begins its first record. A length below the 16-byte tag fails in Open.
  std::array<std::uint8_t, 18> plen{};
  if (Error e = co_await vless::ReadFull(*conn, plen)) co_return CommonConnResult{nullptr, e};
  if (Error e = hs->Open(plen.data(), plen, {})) co_return CommonConnResult{nullptr, e};
  std::size_t P = std::size_t(plen[0]) << 8 | plen[1];
  Bytes pad(P);
  if (Error e = co_await vless::ReadFull(*conn, pad)) co_return CommonConnResult{nullptr, e};
  if (Error e = hs->Open(pad.data(), pad, {})) co_return CommonConnResult{nullptr, e};
  // Masking starts only after the raw handshake bytes are through, hence no skip in either
  // direction. The output mask takes the ticket in its final form, with the lifetime bytes as
  // sent.
  if (xorMode_ == kXorRandom)
    c->SetStream(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, ticket), NewCTR(c->UnitedKey, iv), 0, 0));
  co_return CommonConnResult{c, {}};
}

}  // namespace ostrel::transport::vless::encryption
