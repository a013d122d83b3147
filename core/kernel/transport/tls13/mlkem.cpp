#include "core/kernel/transport/tls13/mlkem.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace ostrel::transport::tls13 {
namespace {

// One digest of the parts in turn (both key exchanges hash with SHA-3).
void Hash(const EVP_MD* md, std::initializer_list<ByteView> parts, std::uint8_t* out) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  EVP_MD_CTX_free(c);
}

}  // namespace
}  // namespace ostrel::transport::tls13

namespace ostrel::transport::tls13::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;

using Poly = std::array<std::uint16_t, kN>;
using Vec = std::array<Poly, kK>;

constexpr std::uint32_t PowMod(std::uint32_t b, std::uint32_t e) {
  std::uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}
constexpr std::uint32_t BitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
struct Tables {
  std::array<std::uint16_t, 128> zetas{};
  std::array<std::uint16_t, 128> gammas{};
};
constexpr Tables MakeTables() {
  Tables t;
  for (std::uint32_t i = 0; i < 128; ++i) {
    t.zetas[i] = static_cast<std::uint16_t>(PowMod(17, BitRev7(i)));
    t.gammas[i] = static_cast<std::uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  }
  return t;
}
constexpr Tables kTables = MakeTables();

inline std::uint16_t Add(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>((a + b) % kQ); }
inline std::uint16_t Sub(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>((a + kQ - b) % kQ); }
inline std::uint16_t Mul(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a * b % kQ); }

void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint32_t z = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = Mul(z, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint32_t z = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(z, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);
}

// h += f * g in the NTT domain.
void MulAcc(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    std::uint32_t c0 = (a0 * b0 + Mul(Mul(a1, b1), kTables.gammas[i])) % kQ;
    std::uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    h[2 * i] = Add(h[2 * i], c0);
    h[2 * i + 1] = Add(h[2 * i + 1], c1);
  }
}

void Xof(const EVP_MD* md, ByteView in, std::uint8_t* out, std::size_t n) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  EVP_DigestFinalXOF(c, out, n);
  EVP_MD_CTX_free(c);
}

// Rejection sampling from SHAKE128(rho || j || i). The output of one XOF call
// is a prefix of a longer one, so a short supply is retried with more.
void SampleNtt(ByteView rho, std::uint8_t j, std::uint8_t i, Poly& a) {
  std::uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  seed[32] = j;
  seed[33] = i;
  for (std::size_t len = 168 * 5;; len += 168 * 2) {
    std::vector<std::uint8_t> buf(len);
    Xof(EVP_shake128(), seed, buf.data(), len);
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      std::uint32_t d1 = buf[p] | ((buf[p + 1] & 0x0F) << 8);
      std::uint32_t d2 = (buf[p + 1] >> 4) | (buf[p + 2] << 4);
      if (d1 < kQ) a[n++] = static_cast<std::uint16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<std::uint16_t>(d2);
    }
    if (n == kN) return;
  }
}

// SamplePolyCBD over PRF(s, n) = SHAKE256(s || n).
void SampleCbd(ByteView s, std::uint8_t n, int eta, Poly& f) {
  std::uint8_t in[33];
  std::memcpy(in, s.data(), 32);
  in[32] = n;
  std::uint8_t buf[64 * 3];
  Xof(EVP_shake256(), in, buf, 64 * eta);
  auto bit = [&](int k) { return (buf[k >> 3] >> (k & 7)) & 1; };
  for (int i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    f[i] = Sub(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  }
}

void Encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void Decode(const std::uint8_t* in, int d, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

inline std::uint16_t Compress(std::uint32_t x, int d) {
  return static_cast<std::uint16_t>((((x << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}
inline std::uint16_t Decompress(std::uint32_t y, int d) {
  return static_cast<std::uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

void MatrixEntry(ByteView rho, int row, int col, bool transpose, Poly& a) {
  // A[i][j] = SampleNtt(rho || j || i).
  if (transpose) std::swap(row, col);
  SampleNtt(rho, static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row), a);
}

struct PkeKeys {
  Bytes ek;  // 384k + 32
  Bytes dk;  // 384k
};

// The draft Kyber hashes d alone; ML-KEM appends k.
PkeKeys PkeKeyGen(ByteView d, bool withK = true) {
  std::uint8_t g[64];
  std::uint8_t in[33];
  std::memcpy(in, d.data(), 32);
  in[32] = kK;
  Hash(EVP_sha3_512(), {ByteView(in, withK ? 33 : 32)}, g);
  ByteView rho(g, 32), sigma(g + 32, 32);
  Vec s{}, e{};
  std::uint8_t n = 0;
  for (auto& p : s) SampleCbd(sigma, n++, kEta1, p);
  for (auto& p : e) SampleCbd(sigma, n++, kEta1, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  PkeKeys k;
  k.ek.resize(kPolyBytes * kK + 32);
  k.dk.resize(kPolyBytes * kK);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) {
      Poly a;
      MatrixEntry(rho, i, j, false, a);
      MulAcc(t, a, s[j]);
    }
    Encode(t, 12, k.ek.data() + kPolyBytes * i);
    Encode(s[i], 12, k.dk.data() + kPolyBytes * i);
  }
  std::memcpy(k.ek.data() + kPolyBytes * kK, rho.data(), 32);
  return k;
}

Bytes PkeEncrypt(ByteView ek, ByteView m, ByteView r) {
  Vec t;
  for (int i = 0; i < kK; ++i) Decode(ek.data() + kPolyBytes * i, 12, t[i]);
  ByteView rho = ek.subspan(kPolyBytes * kK, 32);
  Vec y{}, e1{};
  Poly e2{};
  std::uint8_t n = 0;
  for (auto& p : y) SampleCbd(r, n++, kEta1, p);
  for (auto& p : e1) SampleCbd(r, n++, kEta2, p);
  SampleCbd(r, n, kEta2, e2);
  for (auto& p : y) Ntt(p);
  Bytes c(kCiphertextSize);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) {
      Poly a;
      MatrixEntry(rho, i, j, true, a);
      MulAcc(u, a, y[j]);
    }
    InvNtt(u);
    for (int x = 0; x < kN; ++x) u[x] = Compress(Add(u[x], e1[i][x]), kDu);
    Encode(u, kDu, c.data() + 32 * kDu * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  Poly mu;
  Decode(m.data(), 1, mu);
  for (int x = 0; x < kN; ++x) v[x] = Compress(Add(Add(v[x], e2[x]), Decompress(mu[x], 1)), kDv);
  Encode(v, kDv, c.data() + 32 * kDu * kK);
  return c;
}

Bytes PkeDecrypt(ByteView dk, ByteView c) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    Decode(c.data() + 32 * kDu * i, kDu, u);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Decode(dk.data() + kPolyBytes * i, 12, s);
    MulAcc(w, s, u);
  }
  InvNtt(w);
  Poly v;
  Decode(c.data() + 32 * kDu * kK, kDv, v);
  Bytes m(32);
  Poly bits;
  for (int x = 0; x < kN; ++x) bits[x] = Compress(Sub(Decompress(v[x], kDv), w[x]), 1);
  Encode(bits, 1, m.data());
  return m;
}

// The encapsulation key's coefficients must all be below q.
bool ModulusCheck(ByteView ek) {
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Decode(ek.data() + kPolyBytes * i, 12, t);
    for (auto x : t)
      if (x >= kQ) return false;
  }
  return true;
}

}  // namespace

KeyPair KeyGenDeterministic(ByteView d, ByteView z) { return KeyGenFrom(d, z, true); }

KeyPair KeyGenFrom(ByteView d, ByteView z, bool mlkem) {
  PkeKeys pke = PkeKeyGen(d, mlkem);
  KeyPair kp;
  kp.encapsulationKey = pke.ek;
  kp.decapsulationKey = pke.dk;
  kp.decapsulationKey.insert(kp.decapsulationKey.end(), pke.ek.begin(), pke.ek.end());
  std::uint8_t h[32];
  Hash(EVP_sha3_256(), {ByteView(pke.ek)}, h);
  kp.decapsulationKey.insert(kp.decapsulationKey.end(), h, h + 32);
  kp.decapsulationKey.insert(kp.decapsulationKey.end(), z.begin(), z.end());
  return kp;
}

KeyPair GenerateKey() {
  std::uint8_t seed[64];
  RandomBytes(seed);
  KeyPair kp = KeyGenDeterministic(ByteView(seed, 32), ByteView(seed + 32, 32));
  OPENSSL_cleanse(seed, sizeof seed);
  return kp;
}

Encapsulation EncryptRaw(ByteView ek, ByteView m, ByteView r) {
  Encapsulation out;
  if (ek.size() != kEncapsulationKeySize || !ModulusCheck(ek)) {
    out.err = Error::New("mlkem768: invalid encapsulation key");
    return out;
  }
  out.ciphertext = PkeEncrypt(ek, m, r);
  return out;
}

Bytes DecryptRaw(ByteView dkPke, ByteView c) { return PkeDecrypt(dkPke, c); }

Encapsulation EncapsDeterministic(ByteView ek, ByteView m) {
  Encapsulation out;
  if (ek.size() != kEncapsulationKeySize || !ModulusCheck(ek)) {
    out.err = Error::New("mlkem768: invalid encapsulation key");
    return out;
  }
  std::uint8_t h[32], g[64];
  Hash(EVP_sha3_256(), {ek}, h);
  Hash(EVP_sha3_512(), {m, ByteView(h, 32)}, g);
  out.sharedSecret.assign(g, g + 32);
  out.ciphertext = PkeEncrypt(ek, m, ByteView(g + 32, 32));
  return out;
}

Encapsulation Encapsulate(ByteView ek) {
  std::uint8_t m[32];
  RandomBytes(m);
  return EncapsDeterministic(ek, ByteView(m, 32));
}

Bytes Decapsulate(ByteView dk, ByteView c) {
  ByteView dkPke = dk.first(kPolyBytes * kK);
  ByteView ekPke = dk.subspan(kPolyBytes * kK, kEncapsulationKeySize);
  ByteView h = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize, 32);
  ByteView z = dk.subspan(kPolyBytes * kK + kEncapsulationKeySize + 32, 32);
  Bytes m = PkeDecrypt(dkPke, c);
  std::uint8_t g[64];
  Hash(EVP_sha3_512(), {ByteView(m), h}, g);
  Bytes rejectIn(z.begin(), z.end());
  rejectIn.insert(rejectIn.end(), c.begin(), c.end());
  std::uint8_t kbar[32];
  Xof(EVP_shake256(), rejectIn, kbar, 32);
  Bytes again = PkeEncrypt(ekPke, m, ByteView(g + 32, 32));
  // Constant-time choice between the real and the rejection secret.
  std::uint8_t diff = static_cast<std::uint8_t>(-(CRYPTO_memcmp(again.data(), c.data(), kCiphertextSize) != 0));
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>((g[i] & ~diff) | (kbar[i] & diff));
  OPENSSL_cleanse(g, sizeof g);
  return k;
}

}  // namespace ostrel::transport::tls13::mlkem768

namespace ostrel::transport::tls13::kyber768draft {

using mlkem768::Encapsulation;
using mlkem768::KeyPair;
using mlkem768::kCiphertextSize;

namespace {
void Shake256(std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  EVP_DigestFinalXOF(c, out, 32);
  EVP_MD_CTX_free(c);
}
}  // namespace

KeyPair GenerateKey() {
  std::uint8_t seed[64];
  RandomBytes(seed);
  KeyPair kp = mlkem768::KeyGenFrom(ByteView(seed, 32), ByteView(seed + 32, 32), false);
  OPENSSL_cleanse(seed, sizeof seed);
  return kp;
}

Encapsulation Encapsulate(ByteView ek) {
  std::uint8_t raw[32], m[32], h[32], g[64], hc[32];
  RandomBytes(raw);
  Hash(EVP_sha3_256(), {ByteView(raw, 32)}, m);
  Hash(EVP_sha3_256(), {ek}, h);
  Hash(EVP_sha3_512(), {ByteView(m, 32), ByteView(h, 32)}, g);
  Encapsulation out = mlkem768::EncryptRaw(ek, ByteView(m, 32), ByteView(g + 32, 32));
  if (out.err) return out;
  Hash(EVP_sha3_256(), {ByteView(out.ciphertext)}, hc);
  std::uint8_t k[32];
  Shake256({ByteView(g, 32), ByteView(hc, 32)}, k);
  out.sharedSecret.assign(k, k + 32);
  return out;
}

Bytes Decapsulate(ByteView dk, ByteView c) {
  Bytes m = mlkem768::DecryptRaw(dk.first(1152), c);
  ByteView ek = dk.subspan(1152, mlkem768::kEncapsulationKeySize);
  ByteView h = dk.subspan(1152 + mlkem768::kEncapsulationKeySize, 32);
  ByteView z = dk.subspan(1152 + mlkem768::kEncapsulationKeySize + 32, 32);
  std::uint8_t g[64], hc[32];
  Hash(EVP_sha3_512(), {ByteView(m), h}, g);
  Encapsulation again = mlkem768::EncryptRaw(ek, m, ByteView(g + 32, 32));
  std::uint8_t diff = static_cast<std::uint8_t>(-(CRYPTO_memcmp(again.ciphertext.data(), c.data(), kCiphertextSize) != 0));
  std::uint8_t pre[32];
  for (int i = 0; i < 32; ++i) pre[i] = static_cast<std::uint8_t>((g[i] & ~diff) | (z[i] & diff));
  Hash(EVP_sha3_256(), {c}, hc);
  std::uint8_t k[32];
  Shake256({ByteView(pre, 32), ByteView(hc, 32)}, k);
  return Bytes(k, k + 32);
}

}  // namespace ostrel::transport::tls13::kyber768draft
