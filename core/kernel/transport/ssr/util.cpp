/*
 * Implements the hashes, checksums, RC4 and random helpers on top of OpenSSL and the standard
 * library. Uniform, UniformReal and Rand64 draw from one fast generator per thread, while
 * SecureRandom and AppendRandom use the cipher layer's random source. A failing OpenSSL call
 * aborts the process, so callers get no error to handle.
 */
#include "core/kernel/transport/ssr/util.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

namespace ostrel::transport::ssr {
namespace {

Bytes Mac(const char* digest, std::size_t size, BSpan key, BSpan data) {
  Bytes out(size);
  std::size_t len = 0;
  // An empty span may have a null data pointer, so an empty key is passed as a real address with
  // length zero.
  static const std::uint8_t empty = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.empty() ? &empty : key.data(), key.size(),
                 data.data(), data.size(), out.data(), out.size(), &len))
    std::abort();
  return out;
}

Bytes Digest(const EVP_MD* md, BSpan data) {
  Bytes out(EVP_MD_get_size(md));
  if (!EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr)) std::abort();
  return out;
}

// One generator per thread needs no lock; each is seeded at its first use.
std::mt19937_64& Prng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// The key must not be empty, since its size is used as a divisor. The state carries over between
// calls, so splitting the input differently gives the same output. The uint8_t arithmetic does the
// reduction modulo 256.
class Rc4 final : public shadowsocks::KeyStream {
 public:
  explicit Rc4(BSpan key) {
    for (int i = 0; i < 256; ++i) s_[i] = std::uint8_t(i);
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = std::uint8_t(j + s_[i] + key[i % key.size()]);
      std::swap(s_[i], s_[j]);
    }
  }
  void XOR(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) override {
    for (std::size_t k = 0; k < n; ++k) {
      i_ = std::uint8_t(i_ + 1);
      j_ = std::uint8_t(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      dst[k] = src[k] ^ s_[std::uint8_t(s_[i_] + s_[j_])];
    }
  }

 private:
  std::array<std::uint8_t, 256> s_;
  std::uint8_t i_ = 0, j_ = 0;
};

}  // namespace

Bytes HmacMD5(BSpan key, BSpan data) { return Mac("MD5", 16, key, data); }
Bytes HmacSHA1(BSpan key, BSpan data) { return Mac("SHA1", 20, key, data); }
Bytes MD5Sum(BSpan data) { return Digest(EVP_md5(), data); }
Bytes SHA1Sum(BSpan data) { return Digest(EVP_sha1(), data); }

std::uint32_t CRC32(BSpan data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Bitwise division with the reflected polynomial, done once per byte value so that the loop
      // below needs one lookup per byte. Empty input gives 0.
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t Adler32(BSpan data) {
  // The sums cannot overflow within 5552 bytes, so the modulo waits.
  std::uint32_t a = 1, b = 0;
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 5552);
    for (std::uint8_t x : data.first(n)) a += x, b += a;
    a %= 65521, b %= 65521;
    data = data.subspan(n);
  }
  // For the single byte 97 both sums are 98, giving 0x00620062; empty input gives 1.
  return b << 16 | a;
}

shadowsocks::KeyStreamPtr NewRC4(BSpan key) { return std::make_unique<Rc4>(key); }

int Uniform(int lo, int hi) {
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<int>(lo, hi)(Prng());
}
// The top 53 bits fit a double exactly, and the largest result is 1 - 2^-53, so 1 is never
// returned.
double UniformReal() { return double(Prng()() >> 11) * 0x1.0p-53; }
std::uint64_t Rand64() { return Prng()(); }
void SecureRandom(std::span<std::uint8_t> p) { shadowsocks::RandomBytes(p); }
void AppendRandom(Bytes& out, std::size_t n) {
  std::size_t at = out.size();
  out.resize(at + n);
  SecureRandom(std::span(out).subspan(at));
}

}  // namespace ostrel::transport::ssr
