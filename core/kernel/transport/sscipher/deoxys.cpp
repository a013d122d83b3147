/*
 * Seals and opens messages in place with a two-pass AEAD built on a tweakable block cipher.
 * Sealing first computes the tag over the plaintext and then encrypts with a counter stream driven
 * by that tag. Opening must go the other way round, decrypting under the received tag before it
 * can recompute and compare it. BC384 expands the key once into 17 stored blocks, and a block
 * encryption combines them with its tweak, so messages share nothing but that schedule. The first
 * byte of a tweak keeps the cipher's different uses apart.
 */
#include "core/kernel/transport/sscipher/deoxys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Marks builds that contain EncryptHardware; whether it runs is still decided at run time in
// BC384::Encrypt.
#define OSTREL_DEOXYS_X86 1
#endif

#include "core/kernel/transport/sscipher/aes_round.hpp"

namespace ostrel::transport::shadowsocks::deoxys {
namespace {

using detail::kTag;

// Source index for each output byte of H: output byte 0 is input byte 1. EncryptHardware repeats
// this table as its shuffle constant, so the two must stay equal.
constexpr std::uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
// One byte per sub-tweakey, indexed 0 to 16.
constexpr std::uint8_t kRcon[17] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                    0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// Domain prefixes of the tweak (its high nibble).
constexpr std::uint8_t kAdFull = 0x2, kAdLast = 0x6, kMsgFull = 0x0, kMsgLast = 0x4, kTagPrefix = 0x1;

Block Xor(const Block& a, const Block& b) {
  Block o;
  for (std::size_t i = 0; i < 16; ++i) o[i] = a[i] ^ b[i];
  return o;
}

// A tweak: the prefix, then the block number as a 64-bit big-endian value.
Block Tweak(std::uint8_t prefix, std::uint64_t n) {
  // Bytes 1 to 7 stay zero. Tweak(kMsgLast, 2) starts with 0x40 and ends with 0x02.
  Block t{};
  t[0] = std::uint8_t(prefix << 4);
  for (int b = 0; b < 8; ++b) t[std::size_t(15 - b)] = std::uint8_t(n >> (8 * b));
  return t;
}

// Needs n below 16, since the 0x80 marker goes at b[n]. The marker keeps a short block distinct
// from the same bytes followed by zeros.
Block Pad10(const std::uint8_t* s, std::size_t n) {
  Block b{};
  std::memcpy(b.data(), s, n);
  b[n] = 0x80;
  return b;
}

Block LoadBlock(const std::uint8_t* p) {
  Block b;
  std::memcpy(b.data(), p, 16);
  return b;
}

#ifdef OSTREL_DEOXYS_X86
// The cipher on the AES instructions: H is one byte shuffle.
__attribute__((target("aes,ssse3"))) Block EncryptHardware(const Block* key, const Block& tweak,
                                                           const Block& plain) {
  const __m128i h = _mm_setr_epi8(1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8);
  auto load = [](const Block& b) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data())); };
  __m128i t = load(tweak);
  __m128i s = _mm_xor_si128(load(plain), _mm_xor_si128(t, load(key[0])));
  for (int i = 1; i <= 16; ++i) {
    t = _mm_shuffle_epi8(t, h);
    // The sixteenth round is a full aesenc too, not aesenclast, so it must not be swapped for the
    // usual AES ending.
    s = _mm_aesenc_si128(s, _mm_xor_si128(t, load(key[i])));
  }
  Block out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), s);
  return out;
}
#endif

}  // namespace

Block H(const Block& in) {
  Block out;
  for (std::size_t k = 0; k < 16; ++k) out[k] = in[kH[k]];
  return out;
}
// Shifts left and feeds bit 7 xor bit 5 into bit 0: 0x20 becomes 0x41. LFSR3 is the exact inverse
// and turns 0x41 back into 0x20.
std::uint8_t LFSR2(std::uint8_t x) { return std::uint8_t((x << 1) | ((x >> 7) ^ ((x >> 5) & 1))); }
std::uint8_t LFSR3(std::uint8_t x) { return std::uint8_t((x >> 1) | (((x & 1) ^ ((x >> 6) & 1)) << 7)); }

// Reads 32 key bytes, the second half into tk2 and the first into tk3. The tweak is the remaining
// part of the tweakey and is only permuted by H, so everything that depends on the key can be
// computed here once.
BC384::BC384(std::span<const std::uint8_t> key) {
  Block tk2 = LoadBlock(key.data() + 16), tk3 = LoadBlock(key.data());
  for (int i = 0; i <= 16; ++i) {
    Block rc{};
    rc[0] = 1, rc[1] = 2, rc[2] = 4, rc[3] = 8;
    for (std::size_t b = 4; b < 8; ++b) rc[b] = kRcon[i];
    key_[i] = Xor(Xor(tk2, tk3), rc);
    for (std::size_t b = 0; b < 16; ++b) tk2[b] = LFSR2(tk2[b]), tk3[b] = LFSR3(tk3[b]);
    tk2 = H(tk2), tk3 = H(tk3);
  }
  sodium_memzero(tk2.data(), 16), sodium_memzero(tk3.data(), 16);
}

BC384::~BC384() { sodium_memzero(key_, sizeof key_); }

// Permutes the tweak i times from the start; Encrypt gets the same values by carrying t from round
// to round.
Block BC384::SubTweakey(const Block& tweak, int i) const {
  Block t = tweak;
  for (int r = 0; r < i; ++r) t = H(t);
  return Xor(t, key_[i]);
}

Block BC384::Encrypt(const Block& tweak, const Block& plain) const {
#ifdef OSTREL_DEOXYS_X86
  if (aesround::Hardware()) return EncryptHardware(key_, tweak, plain);
#endif
  Block t = tweak, s = Xor(plain, Xor(t, key_[0]));
  for (int i = 1; i <= 16; ++i) {
    t = H(t);
    aesround::PortableRound(s.data(), Xor(t, key_[i]).data());
  }
  return s;
}

// The tag: the associated data's and the message's blocks under their
// tweaks, then one encryption under the nonce.
Block AEADCipher::Tag(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, const std::uint8_t* m,
                      std::size_t n) const {
  // With no associated data and no message this stays zero, and the tag is just that zero block
  // encrypted under the nonce tweak.
  Block acc{};
  const std::size_t la = ad.size() / 16, lm = n / 16;
  for (std::size_t i = 0; i < la; ++i) acc = Xor(acc, bc_.Encrypt(Tweak(kAdFull, i), LoadBlock(ad.data() + 16 * i)));
  if (ad.size() % 16) acc = Xor(acc, bc_.Encrypt(Tweak(kAdLast, la), Pad10(ad.data() + 16 * la, ad.size() % 16)));
  for (std::size_t j = 0; j < lm; ++j) acc = Xor(acc, bc_.Encrypt(Tweak(kMsgFull, j), LoadBlock(m + 16 * j)));
  // A 40-byte message gives full blocks 0 and 1, then 8 bytes padded under kMsgLast with number 2.
  // The separate prefix keeps a padded tail from matching a full block.
  if (n % 16) acc = Xor(acc, bc_.Encrypt(Tweak(kMsgLast, lm), Pad10(m + 16 * lm, n % 16)));
  Block t{};
  t[0] = kTagPrefix << 4;
  std::memcpy(t.data() + 1, nonce, kNonce);
  return bc_.Encrypt(t, acc);
}

// Counter mode keyed by the tag: block j's stream encrypts 0 || nonce.
void AEADCipher::Ctr(const std::uint8_t* nonce, const Block& tag, std::uint8_t* data, std::size_t n) const {
  Block in{};
  std::memcpy(in.data() + 1, nonce, kNonce);
  for (std::uint64_t j = 0; j * 16 < n; ++j) {
    Block t = tag;
    // The tweaks in Tag have this bit clear, so stream blocks cannot share a tweak with them.
    t[0] |= 0x80;
    for (int b = 0; b < 8; ++b) t[std::size_t(15 - b)] ^= std::uint8_t(j >> (8 * b));
    const Block ks = bc_.Encrypt(t, in);
    const std::size_t off = 16 * j, k = std::min<std::size_t>(16, n - off);
    for (std::size_t i = 0; i < k; ++i) data[off + i] ^= ks[i];
  }
}

void AEADCipher::Seal(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, std::uint8_t* data,
                      std::size_t n) const {
  // The tag covers the plaintext, so it must be taken before Ctr overwrites data.
  const Block tag = Tag(nonce, ad, data, n);
  Ctr(nonce, tag, data, n);
  std::memcpy(data + n, tag.data(), kTag);
}

bool AEADCipher::Open(const std::uint8_t* nonce, std::span<const std::uint8_t> ad, std::uint8_t* data,
                      std::size_t n) const {
  if (n < kTag) return false;
  const std::size_t m = n - kTag;
  const Block tag = LoadBlock(data + m);
  Ctr(nonce, tag, data, m);
  const Block want = Tag(nonce, ad, data, m);
  if (sodium_memcmp(want.data(), tag.data(), kTag) == 0) return true;
  // The data was decrypted before the check, so the unverified plaintext is wiped.
  sodium_memzero(data, m);
  return false;
}

namespace {

// Adapts AEADCipher to the AEAD interface. It keeps no nonce or counter; the caller supplies a
// nonce on each call.
class DeoxysAEAD final : public AEAD {
 public:
  explicit DeoxysAEAD(std::span<const std::uint8_t> key) : c_(key) {}
  std::size_t NonceSize() const override { return AEADCipher::kNonce; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override { c_.Seal(nonce, {}, data, n); }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    return c_.Open(nonce, {}, data, n);
  }

 private:
  AEADCipher c_;
};

}  // namespace

AEADPtr NewAEAD(std::span<const std::uint8_t> key) { return std::make_unique<DeoxysAEAD>(key); }

}  // namespace ostrel::transport::shadowsocks::deoxys
