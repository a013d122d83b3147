/*
 * Runs the cryptography of the WireGuard handshake on raw message buffers, plus the packet
 * sealing, MACs and replay check around it. Both sides feed a chaining key ck and a transcript
 * hash h through the same sequence of mixes, so a changed order or input in a Create function must
 * be matched in its Consume function. HandshakeState carries ck and h from the first message to
 * the second and is cleared once session keys exist. The handshake functions use fixed offsets and
 * take no length, so callers must check buffer sizes first.
 */
#include "core/kernel/transport/wireguard/noise.hpp"

#include <cryptopp/blake2.h>
#include <sodium.h>

#include <cstring>

namespace ostrel::transport::wireguard {
namespace {

Bytes B(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
Bytes B(const Key& k) { return {k.data(), k.size()}; }

// sodium_init returns 1 when the library was already set up, so only a negative value means
// failure. It runs during static initialization, which static initializers in other files cannot
// rely on having happened.
const bool kSodiumReady = sodium_init() >= 0;

Error ErrHandshake(const char* what) { return Error::New(std::string("wireguard handshake: ") + what); }

// Hash(Construction) and Hash(that || Identifier): the same for every
// handshake.
struct Initial {
  Key ck, h;
  Initial() {
    ck = Hash({B(kConstruction)});
    h = Hash({B(ck), B(kIdentifier)});
  }
};
// Built on the first call, so it does not depend on the order of static initialization, and
// concurrent first calls are serialized by the language.
const Initial& Start() {
  static const Initial i;
  return i;
}

// Unlike a plain memset, sodium_memzero is not dropped by the optimizer when the key is never read
// again.
void Wipe(Key& k) { sodium_memzero(k.data(), k.size()); }

}  // namespace

// The parts are hashed as one concatenation with no lengths or separators, so only their order and
// bytes matter, not where they are split.
Key Hash(std::initializer_list<Bytes> parts) {
  CryptoPP::BLAKE2s h;
  for (auto p : parts) h.Update(p.data(), p.size());
  Key out;
  h.Final(out.data());
  return out;
}

Mac Mac16(Bytes key, Bytes data) {
  // The 16 is BLAKE2s's own digest length, which enters the hash's parameters. Cutting a 32-byte
  // digest to 16 bytes would give a different MAC.
  CryptoPP::BLAKE2s h(key.data(), key.size(), nullptr, 0, nullptr, 0, false, 16);
  h.Update(data.data(), data.size());
  Mac out;
  h.Final(out.data());
  return out;
}

Key Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC over BLAKE2s's 64-byte block; keys here are at most 32 bytes.
  std::uint8_t ipad[64] = {}, opad[64] = {};
  std::memcpy(ipad, key.data(), key.size());
  std::memcpy(opad, key.data(), key.size());
  for (int i = 0; i < 64; ++i) ipad[i] ^= 0x36, opad[i] ^= 0x5c;
  CryptoPP::BLAKE2s inner;
  inner.Update(ipad, 64);
  for (auto p : parts) inner.Update(p.data(), p.size());
  Key ih;
  inner.Final(ih.data());
  return Hash({Bytes(opad, 64), B(ih)});
}

// HKDF with ck as salt: t0 is extracted from the input, then each output is an HMAC under t0 of
// the previous output and a counter byte. out1 is required, out2 and out3 may be null. Callers
// pass the same key as ck and out1, which works because ck is read only in the first step and out1
// is written after the last HMAC.
void Kdf(const Key& ck, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key t0 = Hmac(B(ck), {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  Key t1 = Hmac(B(t0), {Bytes(&one, 1)});
  // The third output is chained from the second, so t2 is needed even when only out3 is asked for.
  if (out2 || out3) {
    Key t2 = Hmac(B(t0), {B(t1), Bytes(&two, 1)});
    if (out3) *out3 = Hmac(B(t0), {B(t2), Bytes(&three, 1)});
    if (out2) *out2 = t2;
  }
  *out1 = t1;
  Wipe(t0);
}

Key GeneratePrivate() {
  Key k;
  RandomBytes(k.data(), k.size());
  // Curve25519 clamping: clears the low three bits and the top bit and sets bit 254. A last byte
  // of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248, k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicOf(const Key& priv) {
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

errors::Result<Key> Dh(const Key& priv, const Key& pub) {
  Key out;
  // libsodium reports failure when the shared secret is all zero, which a low-order public key
  // forces whatever the private key is.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0)
    return {Key{}, ErrHandshake("low-order public key")};
  return {out, {}};
}

namespace {
// Four zero bytes, then the counter in little-endian: 258 gives 00 00 00 00 02 01 and six more
// zeros. A key must never seal twice with the same counter.
void Nonce(std::uint64_t counter, std::uint8_t n[12]) {
  std::memset(n, 0, 4);
  PutLe64(n + 4, counter);
}
}  // namespace

// out needs room for the plaintext plus the 16-byte tag, which is appended to the ciphertext.
void Seal(const Key& k, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  std::uint8_t n[12];
  Nonce(counter, n);
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr, n,
                                            k.data());
}

bool Open(const Key& k, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  std::uint8_t n[12];
  Nonce(counter, n);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), n, k.data()) == 0;
}

void XSeal(const Key& k, const std::uint8_t nonce[24], Bytes plain, Bytes ad, std::uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce, k.data());
}

bool XOpen(const Key& k, const std::uint8_t nonce[24], Bytes sealed, Bytes ad, std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce, k.data()) == 0;
}

// Eight bytes of seconds offset by 2^62, then four of nanoseconds, both big-endian so that
// comparing the bytes compares the times. 1.5 s after the epoch gives 40 00 00 00 00 00 00 01 1d
// cd 65 00.
std::array<std::uint8_t, 12> Tai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t sec = (std::uint64_t{1} << 62) + static_cast<std::uint64_t>(ns / 1000000000);
  auto nano = static_cast<std::uint32_t>(ns % 1000000000);
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(sec >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nano >> (24 - 8 * i));
  return out;
}

void RandomBytes(std::uint8_t* p, std::size_t n) {
  (void)kSodiumReady;
  randombytes_buf(p, n);
}

std::uint32_t RandomUint32() { return randombytes_random(); }

// Clamps again because a configured key may not be clamped. Static secrets already cached in
// PeerKeys are not updated, so PeerKeys::Set has to run again after a key change.
void Identity::SetPrivate(const Key& k) {
  priv = k;
  priv[0] &= 248, priv[31] = (priv[31] & 127) | 64;
  pub = PublicOf(priv);
  mac1Key = Hash({B(kLabelMac1), B(pub)});
  cookieKey = Hash({B(kLabelCookie), B(pub)});
  set = true;
}

// Computes the static-static secret once, since it stays the same for every initiation. With no
// private key set, or a failed Dh, ssValid stays false and CreateInitiation refuses to run.
void PeerKeys::Set(const Identity& self, const Key& p, const Key& s) {
  pub = p;
  psk = s;
  mac1Key = Hash({B(kLabelMac1), B(pub)});
  cookieKey = Hash({B(kLabelCookie), B(pub)});
  ssValid = false;
  if (self.set) {
    auto r = Dh(self.priv, pub);
    ssValid = !r.err();
    staticStatic = r.value();
  }
}

// Layout: index at 4, ephemeral key at 8, sealed static key at 40 (32 + 16 bytes), sealed
// timestamp at 88 (12 + 16), ending at 116; the rest stays zero. hs is touched only after the last
// step that can fail, so an error leaves the earlier state in place.
Error CreateInitiation(const Identity& self, const PeerKeys& peer, HandshakeState& hs, std::uint32_t localIndex,
                       const std::array<std::uint8_t, 12>& ts, std::uint8_t* out) {
  if (!self.set || !peer.ssValid) return ErrHandshake("no usable static keys");
  Key ck = Start().ck, h = Hash({B(Start().h), B(peer.pub)});
  Key eph = GeneratePrivate();
  Key ephPub = PublicOf(eph);
  std::memset(out, 0, kInitiationSize);
  PutLe32(out + 4, localIndex);
  std::memcpy(out + 8, ephPub.data(), 32);
  Kdf(ck, B(ephPub), &ck);
  h = Hash({B(h), B(ephPub)});
  auto es = Dh(eph, peer.pub);
  if (es.err()) return es.err();
  Key k;
  Kdf(ck, B(es.value()), &ck, &k);
  // Counter 0 is used for both seals, which is sound only because the Kdf in between replaces k.
  Seal(k, 0, B(self.pub), B(h), out + 40);
  h = Hash({B(h), Bytes(out + 40, 48)});
  Kdf(ck, B(peer.staticStatic), &ck, &k);
  Seal(k, 0, Bytes(ts.data(), ts.size()), B(h), out + 88);
  h = Hash({B(h), Bytes(out + 88, 28)});
  hs.Clear();
  hs.stage = HandshakeState::Stage::InitiationSent;
  hs.hash = h, hs.ck = ck, hs.ephPriv = eph, hs.localIndex = localIndex;
  Wipe(k);
  return {};
}

// Replays CreateInitiation with the responder's keys. The sender's static key and timestamp are
// returned as found; whether the peer is known and the timestamp newer is for the caller to
// decide.
errors::Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, const std::uint8_t* msg) {
  using R = errors::Result<ConsumedInitiation>;
  if (!self.set) return R(ErrHandshake("no private key"));
  ConsumedInitiation c;
  Key ck = Start().ck, h = Hash({B(Start().h), B(self.pub)});
  Key ephPub;
  std::memcpy(ephPub.data(), msg + 8, 32);
  Kdf(ck, B(ephPub), &ck);
  h = Hash({B(h), B(ephPub)});
  auto es = Dh(self.priv, ephPub);
  if (es.err()) return R(es.err());
  Key k;
  Kdf(ck, B(es.value()), &ck, &k);
  if (!Open(k, 0, Bytes(msg + 40, 48), B(h), c.remoteStatic.data())) return R(ErrHandshake("bad static key"));
  h = Hash({B(h), Bytes(msg + 40, 48)});
  // Computed afresh, because the sender is unknown until its static key has been opened.
  auto ss = Dh(self.priv, c.remoteStatic);
  if (ss.err()) return R(ss.err());
  Kdf(ck, B(ss.value()), &ck, &k);
  if (!Open(k, 0, Bytes(msg + 88, 28), B(h), c.timestamp.data())) return R(ErrHandshake("bad timestamp"));
  h = Hash({B(h), Bytes(msg + 88, 28)});
  c.hs.stage = HandshakeState::Stage::InitiationConsumed;
  c.hs.hash = h, c.hs.ck = ck, c.hs.remoteEph = ephPub, c.hs.remoteIndex = Le32(msg + 4);
  Wipe(k);
  return R(std::move(c), {});
}

// Consumes the state: clearing hs on success means one initiation yields at most one response. An
// error leaves hs as it was.
errors::Result<SessionKeys> CreateResponse(const PeerKeys& peer, HandshakeState& hs, std::uint32_t localIndex,
                                           std::uint8_t* out) {
  using R = errors::Result<SessionKeys>;
  if (hs.stage != HandshakeState::Stage::InitiationConsumed) return R(ErrHandshake("no initiation to answer"));
  Key eph = GeneratePrivate();
  Key ephPub = PublicOf(eph);
  std::memset(out, 0, kResponseSize);
  PutLe32(out + 4, localIndex);
  PutLe32(out + 8, hs.remoteIndex);
  std::memcpy(out + 12, ephPub.data(), 32);
  Key ck = hs.ck, h = hs.hash;
  Kdf(ck, B(ephPub), &ck);
  h = Hash({B(h), B(ephPub)});
  auto ee = Dh(eph, hs.remoteEph);
  if (ee.err()) return R(ee.err());
  Kdf(ck, B(ee.value()), &ck);
  auto se = Dh(eph, peer.pub);
  if (se.err()) return R(se.err());
  Kdf(ck, B(se.value()), &ck);
  Key t, k;
  Kdf(ck, B(peer.psk), &ck, &t, &k);
  h = Hash({B(h), B(t)});
  // An empty plaintext leaves just the 16-byte tag, which proves that both sides reached the same
  // ck, h and preshared key.
  Seal(k, 0, {}, B(h), out + 44);
  SessionKeys keys;
  // The first output is the initiator's sending key, hence recv here and send in ConsumeResponse.
  Kdf(ck, {}, &keys.recv, &keys.send);
  hs.Clear();
  Wipe(eph), Wipe(k), Wipe(ck);
  return R(keys, {});
}

// hs is cleared only after the tag verifies, so a bogus response does not end the handshake in
// flight.
errors::Result<SessionKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, HandshakeState& hs,
                                            const std::uint8_t* msg) {
  using R = errors::Result<SessionKeys>;
  if (hs.stage != HandshakeState::Stage::InitiationSent) return R(ErrHandshake("no initiation in flight"));
  Key ephPub;
  std::memcpy(ephPub.data(), msg + 12, 32);
  Key ck = hs.ck, h = hs.hash;
  Kdf(ck, B(ephPub), &ck);
  h = Hash({B(h), B(ephPub)});
  auto ee = Dh(hs.ephPriv, ephPub);
  if (ee.err()) return R(ee.err());
  Kdf(ck, B(ee.value()), &ck);
  auto se = Dh(self.priv, ephPub);
  if (se.err()) return R(se.err());
  Kdf(ck, B(se.value()), &ck);
  Key t, k;
  Kdf(ck, B(peer.psk), &ck, &t, &k);
  h = Hash({B(h), B(t)});
  // The plaintext has no bytes; this only gives Open a valid pointer.
  std::uint8_t empty[1];
  if (!Open(k, 0, Bytes(msg + 44, 16), B(h), empty)) return R(ErrHandshake("bad response"));
  SessionKeys keys;
  Kdf(ck, {}, &keys.send, &keys.recv);
  hs.Clear();
  Wipe(k), Wipe(ck);
  return R(keys, {});
}

// The last 32 bytes hold MAC1 then MAC2, so n must be at least 32 or the subtraction wraps. For a
// 148-byte initiation the MAC covers bytes 0 to 115 and lands at 116.
void WriteMac1(const Key& mac1Key, std::uint8_t* msg, std::size_t n) {
  Mac m = Mac16(B(mac1Key), Bytes(msg, n - 32));
  std::memcpy(msg + n - 32, m.data(), 16);
}

bool CheckMac1(const Key& mac1Key, const std::uint8_t* msg, std::size_t n) {
  Mac m = Mac16(B(mac1Key), Bytes(msg, n - 32));
  return sodium_memcmp(m.data(), msg + n - 32, 16) == 0;
}

// Covers MAC1 as well, so MAC1 must be written first.
Mac ComputeMac2(Bytes cookie, const std::uint8_t* msg, std::size_t n) { return Mac16(cookie, Bytes(msg, n - 16)); }

// Records the counter as seen when it accepts it. An accepted high counter moves the window and
// shuts out older ones, so the packet should be authenticated before this call.
bool ReplayWindow::Accept(std::uint64_t counter) noexcept {
  // The words form a ring: counters a full ring apart share a bit, which is why bits must be
  // cleared as the window advances.
  auto bit = [this](std::uint64_t c) -> std::uint64_t& { return bits_[(c / 64) % bits_.size()]; };
  const std::uint64_t mask = std::uint64_t{1} << (counter % 64);
  if (!any_ || counter > last_) {
    // Forget what leaves the window as it moves up.
    std::uint64_t from = any_ ? last_ + 1 : 0;
    if (!any_ || counter - last_ >= kBits) {
      bits_.fill(0);
    } else {
      for (std::uint64_t c = from; c <= counter;) {
        // Clears whole words where it can. Going from 10 to 200, bits 11 to 63 go singly, 64 to
        // 127 and 128 to 191 as words, and 192 to 200 singly.
        if (c % 64 == 0 && c + 63 <= counter) {
          bit(c) = 0;
          c += 64;
        } else {
          bit(c) &= ~(std::uint64_t{1} << (c % 64));
          ++c;
        }
      }
    }
    any_ = true;
    last_ = counter;
    bit(counter) |= mask;
    return true;
  }
  // counter is at most last_ here, so the subtraction cannot wrap. The oldest counter that can
  // still pass is kBits - 65 behind.
  if (last_ - counter >= kBits - 64) return false;
  if (bit(counter) & mask) return false;
  bit(counter) |= mask;
  return true;
}

}  // namespace ostrel::transport::wireguard
