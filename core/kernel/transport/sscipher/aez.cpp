/*
 * Enciphers a message together with trailing zero bytes and accepts a ciphertext only when those
 * zeros come back. The key is first turned into three blocks and their multiples, which the later
 * steps only read. For each message a hash of the tag length, nonce and associated data gives
 * delta; the text then passes through a nibble Feistel network below 32 bytes or a two-pass block
 * network from 32 on. An empty message has nothing to encipher, so its tag is pseudo-random output
 * at delta, computed again on opening and compared.
 */
#include "core/kernel/transport/sscipher/aez.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/kernel/transport/sscipher/aes_round.hpp"

namespace ostrel::transport::shadowsocks::aez {
namespace {

using detail::kTag;

Block Load(const std::uint8_t* p) {
  Block b;
  std::memcpy(b.data(), p, 16);
  return b;
}
void Put(const Block& b, std::uint8_t* p) { std::memcpy(p, b.data(), 16); }
Block operator^(const Block& a, const Block& b) {
  Block o;
  for (int i = 0; i < 16; ++i) o[std::size_t(i)] = a[std::size_t(i)] ^ b[std::size_t(i)];
  return o;
}
Block& operator^=(Block& a, const Block& b) { return a = a ^ b; }

// Doubling in GF(2^128), the block read as a big-endian number.
Block Dbl(const Block& x) {
  Block o;
  for (int i = 0; i < 15; ++i) o[std::size_t(i)] = std::uint8_t(x[std::size_t(i)] << 1 | x[std::size_t(i) + 1] >> 7);
  // The carry folds back by mask, not by a branch on key bits.
  o[15] = std::uint8_t(x[15] << 1 ^ (0x87 & -(x[0] >> 7)));
  return o;
}

// s followed by 0x80 and zeros (s shorter than a block).
Block Pad10(const std::uint8_t* s, std::size_t n) {
  // n must stay below 16, since b[n] is written: n = 3 gives three bytes, 0x80 and twelve zeros.
  // The guard keeps a null s away from memcpy when n is 0.
  Block b{};
  if (n) std::memcpy(b.data(), s, n);
  b[n] = 0x80;
  return b;
}

// Nibble k of a byte string, the high nibble first.
std::uint8_t Nib(const std::uint8_t* p, std::size_t k) { return k & 1 ? p[k / 2] & 0x0f : p[k / 2] >> 4; }
void SetNib(std::uint8_t* p, std::size_t k, std::uint8_t v) {
  // v must be below 16: for an odd k its upper bits would spill into the neighbouring nibble.
  p[k / 2] = k & 1 ? std::uint8_t((p[k / 2] & 0xf0) | v) : std::uint8_t((p[k / 2] & 0x0f) | v << 4);
}

}  // namespace

Block Mul(unsigned k, const Block& x) {
  Block acc{}, d = x;
  // Adds the doublings named by the bits of k: k = 5 gives x ^ 4x, k = 0 the zero block.
  for (; k; k >>= 1, d = Dbl(d))
    if (k & 1) acc ^= d;
  return acc;
}

// The round keys lie back to back because Rounds steps through them 16 bytes at a time. The
// destructor wipes the whole struct, so it must hold plain bytes and own no memory elsewhere.
struct Cipher::Keys {
  Block i, j, l;
  std::uint8_t aes4[4][16];    // J, I, L, 0
  std::uint8_t aes10[10][16];  // I, J, L, I, J, L, I, J, L, I
  Block i2, j2, lx[8];  // 2I, 2J and 0L .. 7L
  ~Keys() { sodium_memzero(this, sizeof *this); }
};

Cipher::Cipher(std::span<const std::uint8_t> key) : k_(std::make_unique<Keys>()) {
  std::uint8_t ext[48];
  if (key.size() == 48) {
    std::memcpy(ext, key.data(), 48);
  } else {
    // An empty key may have a null data(), so the hash gets a valid pointer with length 0.
    static const std::uint8_t none = 0;
    crypto_generichash(ext, 48, key.empty() ? &none : key.data(), key.size(), nullptr, 0);
  }
  k_->i = Load(ext), k_->j = Load(ext + 16), k_->l = Load(ext + 32);
  std::memcpy(k_->aes4[0], ext + 16, 16), std::memcpy(k_->aes4[1], ext, 16), std::memcpy(k_->aes4[2], ext + 32, 16);
  std::memset(k_->aes4[3], 0, 16);
  for (int r = 0; r < 10; ++r) std::memcpy(k_->aes10[r], ext + 16 * (r % 3), 16);
  sodium_memzero(ext, sizeof ext);
  k_->i2 = Dbl(k_->i), k_->j2 = Dbl(k_->j);
  // lx[0] is the zero block, so an index divisible by 8 takes no share of L.
  for (unsigned m = 0; m < 8; ++m) k_->lx[m] = Mul(m, k_->l);
}

Cipher::~Cipher() = default;

std::array<std::uint8_t, 48> Cipher::Extracted() const {
  std::array<std::uint8_t, 48> out;
  Put(k_->i, out.data()), Put(k_->j, out.data() + 16), Put(k_->l, out.data() + 32);
  return out;
}

Block Cipher::AES4(const Block& x) const {
  Block o = x;
  aesround::Rounds(o.data(), k_->aes4[0], 4);
  return o;
}

Block Cipher::AES10(const Block& x) const {
  Block o = x;
  aesround::Rounds(o.data(), k_->aes10[0], 10);
  return o;
}

// E^{j,i} for j >= 0.
Block Cipher::E(unsigned j, std::size_t i, Block x) const {
  Block im = k_->i;
  for (std::size_t t = (i + 7) / 8; t; --t) im = Dbl(im);
  return AES4(x ^ Mul(j, k_->j) ^ im ^ k_->lx[i % 8]);
}

Block Cipher::HashOne(unsigned j, std::span<const std::uint8_t> s) const {
  Block acc{};
  const std::size_t full = s.size() / 16, rest = s.size() % 16;
  for (std::size_t i = 1; i <= full; ++i) acc ^= E(j, i, Load(s.data() + 16 * (i - 1)));
  // 40 bytes make blocks 1 and 2, then the last 8 padded at index 0. An empty string still adds
  // its padding block, so it hashes differently from an absent one.
  if (s.empty() || rest) acc ^= E(j, 0, Pad10(s.data() + 16 * full, rest));
  return acc;
}

Block Cipher::Hash(std::uint64_t tau, const std::vector<std::span<const std::uint8_t>>& list) const {
  Block t{};
  // tau counts bits and goes big-endian into the last eight bytes.
  for (int b = 0; b < 8; ++b) t[std::size_t(15 - b)] = std::uint8_t(tau >> (8 * b));
  Block d = E(3, 1, t);
  unsigned j = 4;
  // Each string gets its own j, starting after the 3 used for tau, so the order of the list
  // matters.
  for (std::span<const std::uint8_t> s : list) d ^= HashOne(j++, s);
  return d;
}

void Cipher::Prf(const Block& delta, std::span<std::uint8_t> out) const {
  for (std::uint64_t k = 0; k * 16 < out.size(); ++k) {
    Block x = delta;
    for (int b = 0; b < 8; ++b) x[std::size_t(15 - b)] ^= std::uint8_t(k >> (8 * b));
    Block y = AES10(x ^ k_->lx[3]);
    // The last block is cut to what is left: 20 bytes take 16 from k = 0 and 4 from k = 1.
    std::memcpy(out.data() + 16 * k, y.data(), std::min<std::size_t>(16, out.size() - 16 * k));
  }
}

void Cipher::Encipher(const Block& delta, std::uint8_t* x, std::size_t n, bool decipher) const {
  if (n == 0) return;
  if (n < 32) Tiny(delta, x, n, decipher);
  else Core(delta, x, n, decipher);
}

// A Feistel network over the two halves (n nibbles each) of x.
void Cipher::Tiny(const Block& delta, std::uint8_t* x, std::size_t n, bool decipher) const {
  const unsigned rounds = n == 1 ? 24 : n == 2 ? 16 : n < 16 ? 10 : 8;
  const Block off = k_->i2 ^ k_->lx[n <= 15 ? 7 : 6];
  const Block off3 = k_->i2 ^ k_->lx[3];
  // Sets the top bit in the copy before computing the mask, so the result does not depend on that
  // bit and a second call undoes the first. Hence it runs last when enciphering and first when
  // deciphering.
  auto flipTop = [&](std::uint8_t* y) {
    Block z{};
    std::memcpy(z.data(), y, n);
    z[0] |= 0x80;
    y[0] ^= std::uint8_t(AES4(delta ^ z ^ off3)[0] & 0x80);
  };
  if (decipher && n <= 15) flipTop(x);
  Block l{}, r{};
  for (std::size_t k = 0; k < n; ++k) SetNib(l.data(), k, Nib(x, k)), SetNib(r.data(), k, Nib(x, n + k));
  auto f = [&](const Block& v, unsigned c) {
    Block b = v;
    // Puts a single 1 bit right after the n data nibbles: n = 5 ends in the high half of byte 2,
    // so 0x08 marks the low half; n = 4 ends with byte 1, so 0x80 marks byte 2.
    b[n / 2] |= n & 1 ? 0x08 : 0x80;
    b ^= delta;
    b[15] ^= std::uint8_t(c);
    Block o = AES4(b ^ off);
    // Cuts the output to n nibbles, so that the halves keep zeros beyond their data for the next
    // round's padding.
    for (std::size_t k = n; k < 32; ++k) SetNib(o.data(), k, 0);
    return o;
  };
  for (unsigned t = 0; t < rounds / 2; ++t) {
    // Deciphering counts down: with 8 rounds the pairs are (7, 6), (5, 4), (3, 2), (1, 0).
    unsigned c0 = decipher ? rounds - 1 - 2 * t : 2 * t, c1 = decipher ? rounds - 2 - 2 * t : 2 * t + 1;
    l ^= f(r, c0);
    r ^= f(l, c1);
  }
  // The halves are written back swapped, which lets the same loop undo itself with only the
  // counters reversed.
  for (std::size_t k = 0; k < n; ++k) SetNib(x, k, Nib(r.data(), k)), SetNib(x, n + k, Nib(l.data(), k));
  if (!decipher && n <= 15) flipTop(x);
}

// The two passes over the block pairs, the fragment and the last two blocks.
void Cipher::Core(const Block& delta, std::uint8_t* x, std::size_t n, bool decipher) const {
  const Keys& k = *k_;
  const unsigned d = decipher ? 1 : 0;
  // n must be at least 32. For n = 100, fl = 4 and m = 2: 64 bytes of pairs, the fragment at 64
  // and the last two blocks at 68.
  const std::size_t fl = n % 32, m = (n - fl - 32) / 32;
  std::uint8_t* f = x + 32 * m;
  std::uint8_t* px = f + fl;
  Block xs{}, mult = k.i;
  for (std::size_t i = 1; i <= m; ++i) {
    // Keeps the offset in step with the index without recomputing it: 2I for pairs 1 to 8, 4I from
    // pair 9.
    if ((i - 1) % 8 == 0) mult = Dbl(mult);
    std::uint8_t* p = x + 32 * (i - 1);
    Block w = Load(p) ^ AES4(Load(p + 16) ^ k.j ^ mult ^ k.lx[i % 8]);
    Block v = Load(p + 16) ^ AES4(w ^ k.i);
    xs ^= v;
    Put(w, p), Put(v, p + 16);
  }
  if (fl >= 16) xs ^= AES4(Load(f) ^ k.i2 ^ k.lx[4]) ^ AES4(Pad10(f + 16, fl - 16) ^ k.i2 ^ k.lx[5]);
  else if (fl > 0) xs ^= AES4(Pad10(f, fl) ^ k.i2 ^ k.lx[4]);
  const Block py = Load(px + 16);
  // d swaps the constants 1 and 2 between this step and the final one. That is the only difference
  // between the directions; deciphering finds sx and sy exchanged, so their sum s is the same.
  const Block sx = Load(px) ^ delta ^ xs ^ AES4(py ^ k.i2 ^ k.lx[1 + d]);
  const Block sy = py ^ AES10(sx ^ k.lx[1 + d]);
  const Block s = sx ^ sy;
  Block ys{};
  // The second pass must walk the same offsets as the first, so the multiple starts over.
  mult = k.i;
  for (std::size_t i = 1; i <= m; ++i) {
    if ((i - 1) % 8 == 0) mult = Dbl(mult);
    std::uint8_t* p = x + 32 * (i - 1);
    const Block sp = AES4(s ^ k.j2 ^ mult ^ k.lx[i % 8]);
    const Block y = Load(p) ^ sp, z = Load(p + 16) ^ sp;
    // Deciphering rebuilds this sum as its xs, because its first pass turns the output pair back
    // into z and y.
    ys ^= y;
    const Block c2 = y ^ AES4(z ^ k.i);
    Put(z ^ AES4(c2 ^ k.j ^ mult ^ k.lx[i % 8]), p), Put(c2, p + 16);
  }
  if (fl >= 16) {
    const Block gu = Load(f) ^ AES10(s ^ k.lx[4]);
    // ys takes the fragment after it has changed, as xs took it before; the other direction meets
    // them in exchanged roles.
    ys ^= AES4(gu ^ k.i2 ^ k.lx[4]);
    Put(gu, f);
    const Block ks = AES10(s ^ k.lx[5]);
    for (std::size_t b = 0; b < fl - 16; ++b) f[16 + b] ^= ks[b];
    ys ^= AES4(Pad10(f + 16, fl - 16) ^ k.i2 ^ k.lx[5]);
  } else if (fl > 0) {
    const Block ks = AES10(s ^ k.lx[4]);
    for (std::size_t b = 0; b < fl; ++b) f[b] ^= ks[b];
    ys ^= AES4(Pad10(f, fl) ^ k.i2 ^ k.lx[4]);
  }
  const Block cy = sx ^ AES10(sy ^ k.lx[2 - d]);
  const Block cx = sy ^ delta ^ ys ^ AES4(cy ^ k.i2 ^ k.lx[2 - d]);
  Put(cx, px), Put(cy, px + 16);
}

Bytes Cipher::Encrypt(std::span<const std::uint8_t> nonce, const std::vector<std::span<const std::uint8_t>>& ad,
                      std::size_t tau, std::span<const std::uint8_t> m) const {
  std::vector<std::span<const std::uint8_t>> list{nonce};
  list.insert(list.end(), ad.begin(), ad.end());
  const Block delta = Hash(8 * std::uint64_t(tau), list);
  Bytes out(m.begin(), m.end());
  // resize fills the tau new bytes with zeros, the redundancy that Decrypt looks for.
  out.resize(m.size() + tau);
  if (m.empty()) Prf(delta, out);
  else Encipher(delta, out.data(), out.size(), false);
  return out;
}

std::optional<Bytes> Cipher::Decrypt(std::span<const std::uint8_t> nonce,
                                     const std::vector<std::span<const std::uint8_t>>& ad, std::size_t tau,
                                     std::span<const std::uint8_t> c) const {
  if (c.size() < tau) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> list{nonce};
  list.insert(list.end(), ad.begin(), ad.end());
  const Block delta = Hash(8 * std::uint64_t(tau), list);
  Bytes x(c.begin(), c.end());
  // Only an empty message yields exactly tau bytes, so the tag is recomputed and compared in
  // constant time.
  if (c.size() == tau) {
    Bytes want(tau);
    Prf(delta, want);
    if (tau && sodium_memcmp(want.data(), x.data(), tau) != 0) return std::nullopt;
    return Bytes{};
  }
  Encipher(delta, x.data(), x.size(), true);
  const std::size_t len = x.size() - tau;
  if (tau && !sodium_is_zero(x.data() + len, tau)) {
    // The deciphered bytes of a refused text are wiped before the buffer is released.
    sodium_memzero(x.data(), x.size());
    return std::nullopt;
  }
  x.resize(len);
  return x;
}

namespace {

// The Shadowsocks form of AEZ, sealed in place.
class AezAEAD final : public AEAD {
 public:
  explicit AezAEAD(std::span<const std::uint8_t> key) : c_(key) {}
  std::size_t NonceSize() const override { return 16; }
  // data needs room for n + kTag bytes; the tag space is overwritten whatever it held.
  void Seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    const Block delta = Delta(nonce);
    if (n == 0) return c_.Prf(delta, {data, kTag});
    std::memset(data + n, 0, kTag);
    c_.Encipher(delta, data, n + kTag, false);
  }
  // n includes the tag. On success the message is in the first n - kTag bytes; a failed zero check
  // wipes all n, so the ciphertext is gone too.
  bool Open(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) override {
    if (n < kTag) return false;
    const Block delta = Delta(nonce);
    if (n == kTag) {
      std::uint8_t want[kTag];
      c_.Prf(delta, want);
      return sodium_memcmp(want, data, kTag) == 0;
    }
    c_.Encipher(delta, data, n, true);
    if (sodium_is_zero(data + n - kTag, kTag)) return true;
    sodium_memzero(data, n);
    return false;
  }

 private:
  // The hash of the 128-bit tag length and the nonce: no associated data.
  Block Delta(const std::uint8_t* nonce) const { return c_.Hash(8 * kTag, {{nonce, 16}}); }
  Cipher c_;
};

}  // namespace

AEADPtr NewAEAD(std::span<const std::uint8_t> key) { return std::make_unique<AezAEAD>(key); }

}  // namespace ostrel::transport::shadowsocks::aez
