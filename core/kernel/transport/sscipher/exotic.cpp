// The AEADs no common library here carries whole: AES-GCM-SIV, AEGIS-128L
// and AEGIS-256, Ascon-128 and Ascon-128a (our own), LEA-GCM and
// Rabbit-Poly1305 (on Crypto++'s block and stream ciphers); AEZ and
// Deoxys-II have files of their own.
#include <cryptopp/gcm.h>
#include <cryptopp/lea.h>
#include <cryptopp/rabbit.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "core/kernel/transport/sscipher/aes_round.hpp"
#include "core/kernel/transport/sscipher/aez.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"
#include "core/kernel/transport/sscipher/deoxys.hpp"

namespace ostrel::transport::shadowsocks {
namespace {

using detail::kTag;

// --- AES-GCM-SIV ------------------------------------------------------------

// GF(2^128) in GHASH's bit order, as two big-endian halves.
struct U128 {
  // The top bit of hi is the coefficient of x^0 and the lowest bit of lo that of x^127, so
  // multiplying by x is a right shift.
  std::uint64_t hi = 0, lo = 0;
};
U128 LoadBE(const std::uint8_t* p) {
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | p[i], v.lo = v.lo << 8 | p[8 + i];
  return v;
}
// POLYVAL's little-endian blocks are GHASH's byte-reversed.
U128 LoadReversed(const std::uint8_t* p) {
  std::uint8_t r[16];
  for (int i = 0; i < 16; ++i) r[i] = p[15 - i];
  return LoadBE(r);
}
// The inverse of LoadReversed: the top byte of hi lands in p[15] and the lowest byte of lo in
// p[0].
void StoreReversed(const U128& v, std::uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[15 - i] = std::uint8_t(v.hi >> (56 - 8 * i)), p[7 - i] = std::uint8_t(v.lo >> (56 - 8 * i));
}
// Shift-and-add multiplication. At step i, v holds y times x^i, and it is added to z when
// coefficient i of x is set. An x with just the top bit of hi set is the field's one and returns
// y.
U128 GFMul(U128 x, U128 y) {
  U128 z, v = y;
  for (int i = 0; i < 128; ++i) {
    std::uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    if (bit) z.hi ^= v.hi, z.lo ^= v.lo;
    bool lsb = v.lo & 1;
    v.lo = v.lo >> 1 | v.hi << 63;
    v.hi >>= 1;
    // A bit shifted out stands for x^128, which reduces to 1 + x + x^2 + x^7; those are the top
    // bits 0xE1 in this order.
    if (lsb) v.hi ^= 0xE100000000000000ull;
  }
  return z;
}
// One doubling step of GFMul. The value hi = 0, lo = 1 becomes hi = 0xE100000000000000, lo = 0.
U128 MulX(U128 v) {
  bool lsb = v.lo & 1;
  v.lo = v.lo >> 1 | v.hi << 63;
  v.hi >>= 1;
  if (lsb) v.hi ^= 0xE100000000000000ull;
  return v;
}

// A nonce-misuse-resistant AEAD: the tag is computed from the plaintext and then serves as the
// starting counter. Seal therefore runs Tag before Ctr, and Open runs Ctr with the received tag
// before it can check anything. Both derive fresh Keys from the long-term key and the nonce.
class GcmSIV final : public AEAD {
 public:
  explicit GcmSIV(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()), master_(key) {}
  ~GcmSIV() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return 12; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    Keys k(*this, nonce);
    std::uint8_t tag[16];
    Tag(k, nonce, data, n, tag);
    Ctr(k, tag, data, n);
    std::memcpy(data + n, tag, 16);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTag) return false;
    std::size_t m = n - kTag;
    Keys k(*this, nonce);
    std::uint8_t tag[16], want[16];
    std::memcpy(tag, data + m, 16);
    Ctr(k, tag, data, m);
    Tag(k, nonce, data, m, want);
    if (sodium_memcmp(tag, want, 16) == 0) return true;
    // The counter stream is its own inverse, so a second pass turns data back into the ciphertext
    // that came in.
    Ctr(k, tag, data, m);  // nothing of a forged message stays readable
    return false;
  }

 private:
  // The per-nonce authentication and encryption keys.
  struct Keys {
    std::uint8_t auth[16], enc[32];
    std::size_t encLen;
    Keys(const GcmSIV& s, const std::uint8_t* nonce) : encLen(s.key_.size()) {
      std::uint8_t out[6][16];
      // Two blocks for the authentication key and one per 8 bytes of encryption key: 4 blocks for
      // a 16-byte key, 6 for a 32-byte one, which fills out exactly.
      std::size_t blocks = 2 + encLen / 8;
      for (std::size_t i = 0; i < blocks; ++i) {
        std::memset(out[i], 0, 16);
        out[i][0] = std::uint8_t(i);
        std::memcpy(out[i] + 4, nonce, 12);
        s.master_.Encrypt(out[i]);
      }
      // Just the first 8 bytes of each encrypted block are kept, as the derivation in RFC 8452
      // requires.
      std::memcpy(auth, out[0], 8), std::memcpy(auth + 8, out[1], 8);
      for (std::size_t i = 0; i < encLen / 8; ++i) std::memcpy(enc + 8 * i, out[2 + i], 8);
      sodium_memzero(out, sizeof out);
    }
    ~Keys() { sodium_memzero(this, sizeof *this); }
  };
  static void Tag(const Keys& k, const std::uint8_t* nonce, const std::uint8_t* pt, std::size_t n, std::uint8_t tag[16]) {
    // Multiplying the reversed key by x once lets GHASH-order multiplication give POLYVAL results.
    // The sum s starts at zero.
    U128 h = MulX(LoadReversed(k.auth)), s;
    auto absorb = [&](const std::uint8_t* b) {
      U128 x = LoadReversed(b);
      s.hi ^= x.hi, s.lo ^= x.lo;
      s = GFMul(s, h);
    };
    for (std::size_t off = 0; off < n; off += 16) {
      std::uint8_t b[16] = {};
      // A short tail is padded with zeros: 20 bytes absorb as one full block and one with 4 data
      // bytes. The length block below tells such padding from real zeros.
      std::memcpy(b, pt + off, std::min<std::size_t>(16, n - off));
      absorb(b);
    }
    std::uint8_t lens[16] = {};
    // Lengths count bits in little-endian order; 20 bytes give 160, so lens[8] is 0xa0. The first
    // half stays zero because there is no associated data.
    std::uint64_t bits = std::uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i) lens[8 + i] = std::uint8_t(bits >> (8 * i));
    absorb(lens);
    StoreReversed(s, tag);
    for (int i = 0; i < 12; ++i) tag[i] ^= nonce[i];
    // Clearing this bit keeps the block encrypted into the tag distinct from the counter blocks,
    // where Ctr sets it.
    tag[15] &= 0x7f;
    AESBlock({k.enc, k.encLen}).Encrypt(tag);
  }
  static void Ctr(const Keys& k, const std::uint8_t tag[16], std::uint8_t* data, std::size_t n) {
    AESBlock aes({k.enc, k.encLen});
    std::uint8_t block[16];
    std::memcpy(block, tag, 16);
    block[15] |= 0x80;
    // The counter is the first four bytes in little-endian order. It wraps at 2^32 without
    // carrying into byte 4, while the other twelve bytes stay fixed for the message.
    std::uint32_t ctr = std::uint32_t(block[0]) | std::uint32_t(block[1]) << 8 | std::uint32_t(block[2]) << 16 |
                        std::uint32_t(block[3]) << 24;
    for (std::size_t off = 0; off < n; off += 16, ++ctr) {
      std::uint8_t ks[16];
      std::memcpy(ks, block, 16);
      for (int i = 0; i < 4; ++i) ks[i] = std::uint8_t(ctr >> (8 * i));
      aes.Encrypt(ks);
      for (std::size_t i = 0; i < 16 && off + i < n; ++i) data[off + i] ^= ks[i];
    }
  }
  Bytes key_;
  AESBlock master_;
};

// --- AEGIS ------------------------------------------------------------------

using Block = std::array<std::uint8_t, 16>;

// One AES encryption round: SubBytes, ShiftRows, MixColumns, then rk.
Block AESRound(const Block& in, const Block& rk) {
  Block out = in;
  aesround::Rounds(out.data(), rk.data(), 1);
  return out;
}
Block Xor(const Block& a, const Block& b) {
  Block o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] ^ b[i];
  return o;
}
Block And(const Block& a, const Block& b) {
  Block o;
  for (int i = 0; i < 16; ++i) o[i] = a[i] & b[i];
  return o;
}
Block Load(const std::uint8_t* p) {
  Block b;
  std::memcpy(b.data(), p, 16);
  return b;
}
constexpr Block kC0 = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d, 0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr Block kC1 = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1, 0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Bit lengths, little-endian, with the associated data in the first half and the message in the
// second.
Block LengthBlock(std::size_t adLen, std::size_t msgLen) {
  Block b{};
  std::uint64_t a = std::uint64_t(adLen) * 8, m = std::uint64_t(msgLen) * 8;
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(a >> (8 * i)), b[8 + i] = std::uint8_t(m >> (8 * i));
  return b;
}

// AEGIS-128L (eight state blocks, 32-byte rate) and AEGIS-256 (six, 16).
template <bool L>
class Aegis final : public AEAD {
 public:
  static constexpr int kBlocks = L ? 8 : 6;
  static constexpr std::size_t kRate = L ? 32 : 16;
  static constexpr std::size_t kKey = L ? 16 : 32;
  explicit Aegis(std::span<const std::uint8_t> key) { std::memcpy(key_, key.data(), kKey); }
  ~Aegis() override { sodium_memzero(key_, sizeof key_); }
  std::size_t NonceSize() const override { return kKey; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    State s = Init(nonce);
    for (std::size_t off = 0; off < n; off += kRate) {
      std::uint8_t b[kRate] = {};
      std::size_t k = std::min(kRate, n - off);
      // The plaintext is copied out before the XOR below overwrites it. With a 32-byte rate, 40
      // bytes make a full block and one of 8 bytes followed by 24 zeros.
      std::memcpy(b, data + off, k);
      std::uint8_t z[kRate];
      // The stream must come from the state before this block is absorbed, since Open has to
      // produce it without knowing the plaintext.
      Stream(s, z);
      Update(s, b);
      for (std::size_t i = 0; i < k; ++i) data[off + i] ^= z[i];
    }
    Finalize(s, n, data + n);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTag) return false;
    std::size_t m = n - kTag;
    State s = Init(nonce);
    for (std::size_t off = 0; off < m; off += kRate) {
      std::uint8_t b[kRate] = {};
      std::size_t k = std::min(kRate, m - off);
      std::uint8_t z[kRate];
      Stream(s, z);
      // Only the k real bytes are filled in. The rest of b must stay zero to match the padding
      // Seal absorbed; stream bytes left there would change the tag.
      for (std::size_t i = 0; i < k; ++i) b[i] = data[off + i] ^ z[i];
      Update(s, b);
      std::memcpy(data + off, b, k);
    }
    std::uint8_t tag[16];
    Finalize(s, m, tag);
    if (sodium_memcmp(tag, data + m, 16) == 0) return true;
    sodium_memzero(data, m);
    return false;
  }

 private:
  using State = std::array<Block, kBlocks>;
  static void Update(State& s, const std::uint8_t* m) {
    if constexpr (L) {
      Block m0 = Load(m), m1 = Load(m + 16);
      // The new state is built aside because each block also depends on the old value of its
      // neighbour.
      State t;
      t[0] = AESRound(s[7], Xor(s[0], m0));
      t[1] = AESRound(s[0], s[1]);
      t[2] = AESRound(s[1], s[2]);
      t[3] = AESRound(s[2], s[3]);
      t[4] = AESRound(s[3], Xor(s[4], m1));
      t[5] = AESRound(s[4], s[5]);
      t[6] = AESRound(s[5], s[6]);
      t[7] = AESRound(s[6], s[7]);
      s = t;
    } else {
      Block m0 = Load(m);
      State t;
      t[0] = AESRound(s[5], Xor(s[0], m0));
      t[1] = AESRound(s[0], s[1]);
      t[2] = AESRound(s[1], s[2]);
      t[3] = AESRound(s[2], s[3]);
      t[4] = AESRound(s[3], s[4]);
      t[5] = AESRound(s[4], s[5]);
      s = t;
    }
  }
  static void Stream(const State& s, std::uint8_t* z) {
    if constexpr (L) {
      Block z0 = Xor(Xor(s[6], s[1]), And(s[2], s[3]));
      Block z1 = Xor(Xor(s[2], s[5]), And(s[6], s[7]));
      std::memcpy(z, z0.data(), 16), std::memcpy(z + 16, z1.data(), 16);
    } else {
      Block z0 = Xor(Xor(Xor(s[1], s[4]), s[5]), And(s[2], s[3]));
      std::memcpy(z, z0.data(), 16);
    }
  }
  // Loads key, nonce and constants into the state, then mixes it with repeated updates: 10 for
  // AEGIS-128L, 4 times 4 for AEGIS-256. No associated data is absorbed afterwards.
  State Init(const std::uint8_t* nonce) const {
    State s;
    if constexpr (L) {
      Block k = Load(key_), n = Load(nonce), kn = Xor(k, n);
      s = {kn, kC1, kC0, kC1, kn, Xor(k, kC0), Xor(k, kC1), Xor(k, kC0)};
      std::uint8_t m[32];
      std::memcpy(m, nonce, 16), std::memcpy(m + 16, key_, 16);
      for (int i = 0; i < 10; ++i) Update(s, m);
      sodium_memzero(m, sizeof m);
    } else {
      Block k0 = Load(key_), k1 = Load(key_ + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
      Block k0n0 = Xor(k0, n0), k1n1 = Xor(k1, n1);
      s = {k0n0, k1n1, kC1, kC0, Xor(k0, kC0), Xor(k1, kC1)};
      for (int i = 0; i < 4; ++i) {
        Update(s, k0.data());
        Update(s, k1.data());
        Update(s, k0n0.data());
        Update(s, k1n1.data());
      }
    }
    return s;
  }
  static void Finalize(State& s, std::size_t msgLen, std::uint8_t tag[16]) {
    // The length separates messages that differ just in trailing zeros, which pad to the same
    // blocks.
    Block t = Xor(s[L ? 2 : 3], LengthBlock(0, msgLen));
    std::uint8_t m[32];
    // AEGIS-128L absorbs the block twice, once in each half of its rate; AEGIS-256 reads the first
    // 16 bytes.
    std::memcpy(m, t.data(), 16), std::memcpy(m + 16, t.data(), 16);
    for (int i = 0; i < 7; ++i) Update(s, m);
    Block out{};
    // AEGIS-128L leaves s[7] out of the tag, while AEGIS-256 uses its whole state.
    for (int i = 0; i < (L ? 7 : 6); ++i) out = Xor(out, s[i]);
    std::memcpy(tag, out.data(), 16);
  }
  // Sized for AEGIS-256; AEGIS-128L fills and reads the first 16 bytes.
  std::uint8_t key_[32];
};

// --- Ascon ------------------------------------------------------------------

std::uint64_t Ror(std::uint64_t x, int n) { return x >> n | x << (64 - n); }
// Big-endian, with short input aligned to the top: the single byte 0xAB gives 0xAB00000000000000.
// Store64 likewise writes the top n bytes, so partial blocks line up with the state word.
std::uint64_t Load64(const std::uint8_t* p, std::size_t n = 8) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (56 - 8 * i);
  return v;
}
void Store64(std::uint8_t* p, std::uint64_t v, std::size_t n = 8) {
  for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}
void AsconPermute(std::uint64_t x[5], int rounds) {
  // Shorter runs use the last rounds of the twelve: 6 rounds start at r = 6 with constant 0x96,
  // while 12 start at 0xf0. Both end with 0x4b.
  for (int r = 12 - rounds; r < 12; ++r) {
    x[2] ^= std::uint64_t((0xf - r) << 4 | r);
    x[0] ^= x[4], x[4] ^= x[3], x[2] ^= x[1];
    std::uint64_t t[5];
    // The five AND terms are taken from the unchanged words first; updating x in the same loop
    // would feed new values into later terms.
    for (int i = 0; i < 5; ++i) t[i] = ~x[i] & x[(i + 1) % 5];
    for (int i = 0; i < 5; ++i) x[i] ^= t[(i + 1) % 5];
    x[1] ^= x[0], x[0] ^= x[4], x[3] ^= x[2], x[2] = ~x[2];
    x[0] ^= Ror(x[0], 19) ^ Ror(x[0], 28);
    x[1] ^= Ror(x[1], 61) ^ Ror(x[1], 39);
    x[2] ^= Ror(x[2], 1) ^ Ror(x[2], 6);
    x[3] ^= Ror(x[3], 10) ^ Ror(x[3], 17);
    x[4] ^= Ror(x[4], 7) ^ Ror(x[4], 41);
  }
}

// Ascon-128 (8-byte rate, 6 middle rounds) and Ascon-128a (16, 8).
template <bool A>
class Ascon final : public AEAD {
 public:
  static constexpr std::size_t kRate = A ? 16 : 8;
  static constexpr int kB = A ? 8 : 6;
  static constexpr std::uint64_t kIV = A ? 0x80800c0800000000ull : 0x80400c0600000000ull;
  explicit Ascon(std::span<const std::uint8_t> key) : k0_(Load64(key.data())), k1_(Load64(key.data() + 8)) {}
  ~Ascon() override { sodium_memzero(&k0_, sizeof k0_), sodium_memzero(&k1_, sizeof k1_); }
  std::size_t NonceSize() const override { return 16; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    std::uint64_t x[5];
    Init(x, nonce);
    Crypt(x, data, n, false);
    Final(x, data + n);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTag) return false;
    std::size_t m = n - kTag;
    std::uint64_t x[5];
    Init(x, nonce);
    Crypt(x, data, m, true);
    std::uint8_t tag[16];
    Final(x, tag);
    if (sodium_memcmp(tag, data + m, 16) == 0) return true;
    sodium_memzero(data, m);
    return false;
  }

 private:
  void Init(std::uint64_t x[5], const std::uint8_t* nonce) const {
    x[0] = kIV, x[1] = k0_, x[2] = k1_, x[3] = Load64(nonce), x[4] = Load64(nonce + 8);
    AsconPermute(x, 12);
    // Adding the key again after the permutation keeps the start state from being computed
    // backwards without it.
    x[3] ^= k0_, x[4] ^= k1_;
    x[4] ^= 1;  // no associated data: only the domain separation
  }
  // Rate word i of the state.
  static void Crypt(std::uint64_t x[5], std::uint8_t* d, std::size_t n, bool decrypt) {
    std::size_t off = 0;
    for (; off + kRate <= n; off += kRate) {
      for (std::size_t w = 0; w < kRate / 8; ++w) {
        std::uint64_t in = Load64(d + off + 8 * w);
        Store64(d + off + 8 * w, x[w] ^ in);
        // The state word becomes the ciphertext in both directions, which is what makes the tags
        // agree. The input was read before the store above because data is changed in place.
        x[w] = decrypt ? in : x[w] ^ in;
      }
      AsconPermute(x, kB);
    }
    // Runs even when nothing is left, because the padding is still due: a message of whole blocks,
    // or an empty one, gets it at the start of word 0.
    std::size_t rest = n - off;
    for (std::size_t w = 0; w < kRate / 8; ++w) {
      std::size_t from = 8 * w;
      std::size_t k = rest > from ? std::min<std::size_t>(8, rest - from) : 0;
      if (k) {
        std::uint64_t in = Load64(d + off + from, k);
        // Covers the top k bytes: k = 3 gives 0xFFFFFF0000000000. The case k = 8 is separate
        // because shifting a 64-bit value by 64 is undefined.
        std::uint64_t mask = k == 8 ? ~0ull : ~(~0ull >> (8 * k));
        Store64(d + off + from, x[w] ^ in, k);
        // When decrypting, ciphertext replaces just the bytes that exist and the others keep their
        // state, as they do when encrypting.
        x[w] = decrypt ? (x[w] & ~mask) | in : x[w] ^ in;
      }
      // Puts the 0x80 marker right after the last data byte, in exactly one word. With a 16-byte
      // rate and 8 bytes left, it falls at the top of word 1.
      if (rest >= from && rest < from + 8) x[w] ^= 0x80ull << (56 - 8 * (rest - from));
    }
  }
  void Final(std::uint64_t x[5], std::uint8_t tag[16]) const {
    // The key enters just past the rate: words 1 and 2 for Ascon-128, words 2 and 3 for
    // Ascon-128a.
    x[kRate / 8] ^= k0_, x[kRate / 8 + 1] ^= k1_;
    AsconPermute(x, 12);
    Store64(tag, x[3] ^ k0_), Store64(tag + 8, x[4] ^ k1_);
  }
  std::uint64_t k0_, k1_;
};

// --- on Crypto++ ------------------------------------------------------------

class LeaGCM final : public AEAD {
 public:
  explicit LeaGCM(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}
  ~LeaGCM() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return 12; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    CryptoPP::GCM<CryptoPP::LEA>::Encryption e;
    e.SetKeyWithIV(key_.data(), key_.size(), nonce, 12);
    e.EncryptAndAuthenticate(data, data + n, kTag, nonce, 12, nullptr, 0, data, n);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTag) return false;
    std::size_t m = n - kTag;
    CryptoPP::GCM<CryptoPP::LEA>::Decryption d;
    d.SetKeyWithIV(key_.data(), key_.size(), nonce, 12);
    if (d.DecryptAndVerify(data, data + m, kTag, nonce, 12, nullptr, 0, data, m)) return true;
    // DecryptAndVerify writes its output before the verdict is known, so a failed message is
    // cleared.
    sodium_memzero(data, m);
    return false;
  }

 private:
  Bytes key_;
};

// Crypto++'s Rabbit gives zeros when it works in place, so every run goes
// through a copy.
void RabbitXOR(CryptoPP::RabbitWithIV::Encryption& s, std::uint8_t* data, std::size_t n) {
  std::uint8_t tmp[256];
  for (std::size_t off = 0; off < n; off += sizeof tmp) {
    std::size_t k = std::min(sizeof tmp, n - off);
    std::memcpy(tmp, data + off, k);
    s.ProcessData(data + off, tmp, k);
  }
  sodium_memzero(tmp, sizeof tmp);
}

// Rabbit with Poly1305 in the RFC 8439 layout: the first 32 bytes of the
// key stream key the MAC, the message takes the stream from byte 64 on.
class RabbitPoly final : public AEAD {
 public:
  explicit RabbitPoly(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}
  ~RabbitPoly() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return 8; }
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    std::uint8_t polyKey[64] = {};
    CryptoPP::RabbitWithIV::Encryption s(key_.data(), key_.size(), nonce);
    // XOR into zeros yields the raw stream. Taking all 64 bytes, though the MAC key needs 32,
    // leaves the cipher at byte 64 for the message.
    RabbitXOR(s, polyKey, 64);
    RabbitXOR(s, data, n);
    // The tag covers the ciphertext, so it comes after the encryption.
    Poly1305AEADTag(polyKey, data, n, data + n);
    sodium_memzero(polyKey, sizeof polyKey);
  }
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTag) return false;
    std::size_t m = n - kTag;
    std::uint8_t polyKey[64] = {};
    CryptoPP::RabbitWithIV::Encryption s(key_.data(), key_.size(), nonce);
    RabbitXOR(s, polyKey, 64);
    std::uint8_t tag[16];
    Poly1305AEADTag(polyKey, data, m, tag);
    sodium_memzero(polyKey, sizeof polyKey);
    // The check comes before decryption, so on failure data still holds the ciphertext and needs
    // no wiping.
    if (sodium_memcmp(tag, data + m, 16) != 0) return false;
    RabbitXOR(s, data, m);
    return true;
  }

 private:
  Bytes key_;
};

}  // namespace

// Key lengths are not checked here. The AEGIS and Ascon constructors read a fixed number of bytes,
// so a shorter key would be read past its end.
AEADPtr NewExoticAEAD(AEADKind kind, std::span<const std::uint8_t> key) {
  switch (kind) {
    case AEADKind::AESGCMSIV: return std::make_unique<GcmSIV>(key);
    case AEADKind::AEGIS128L: return std::make_unique<Aegis<true>>(key);
    case AEADKind::AEGIS256: return std::make_unique<Aegis<false>>(key);
    case AEADKind::Ascon128: return std::make_unique<Ascon<false>>(key);
    case AEADKind::Ascon128a: return std::make_unique<Ascon<true>>(key);
    case AEADKind::LEAGCM: return std::make_unique<LeaGCM>(key);
    case AEADKind::Rabbit128Poly1305: return std::make_unique<RabbitPoly>(key);
    case AEADKind::AEZ384: return aez::NewAEAD(key);
    case AEADKind::DeoxysII256: return deoxys::NewAEAD(key);
    default: return nullptr;
  }
}

}  // namespace ostrel::transport::shadowsocks
