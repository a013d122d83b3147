#include "core/kernel/transport/sscipher/aes_round.hpp"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define OSTREL_AESROUND_X86 1
#endif

namespace ostrel::transport::shadowsocks::aesround {
namespace {

std::atomic<bool> forced{false};

bool Detect() noexcept {
#ifdef OSTREL_AESROUND_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AES) && (c & bit_SSSE3) && (d & bit_SSE2);
#else
  return false;
#endif
}

bool Present() noexcept {
  static const bool present = Detect();
  return present;
}

// Eight bytes in one word, byte k at bits 8k: field arithmetic on all of
// them with shifts, masks and XOR only.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t Spread(std::uint8_t b) { return kOnes * b; }

// 2x in GF(2^8) mod x^8 + x^4 + x^3 + x + 1, per byte.
constexpr std::uint64_t XTime(std::uint64_t x) { return ((x & Spread(0x7f)) << 1) ^ (((x >> 7) & kOnes) * 0x1b); }
constexpr std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kOnes) * 0xff);
    a = XTime(a);
  }
  return r;
}
// y = M x per byte for the 8x8 bit matrix whose column i is col[i]: every
// column masked by bit i of each byte, none chosen by a secret index.
constexpr std::uint64_t Linear(std::uint64_t x, const std::array<std::uint8_t, 8>& col) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r ^= (((x >> i) & kOnes) * 0xff) & Spread(col[std::size_t(i)]);
  return r;
}
// Squaring is linear in GF(2^8), and so are its repetitions: x^(2^k) as a
// matrix, column i being (2^i)^(2^k).
constexpr std::array<std::uint8_t, 8> PowerOfTwoColumns(int k) {
  std::array<std::uint8_t, 8> col{};
  for (int i = 0; i < 8; ++i) {
    std::uint64_t v = Spread(std::uint8_t(1u << i));
    for (int t = 0; t < k; ++t) v = Mul(v, v);
    col[std::size_t(i)] = std::uint8_t(v);
  }
  return col;
}
constexpr std::array<std::uint8_t, 8> kSquare = PowerOfTwoColumns(1), kFourth = PowerOfTwoColumns(2),
                                      kSixteenth = PowerOfTwoColumns(4);
static_assert(kSquare[4] == 0x1b && kSquare[7] == 0x9a, "squaring by its matrix");
// x^254, the inverse of every non-zero byte and 0 for 0, by the chain
// 2, 3, 12, 15, 240, 252, 254: four products and three linear maps.
constexpr std::uint64_t Inverse(std::uint64_t x) {
  const std::uint64_t x2 = Linear(x, kSquare), x3 = Mul(x2, x), x12 = Linear(x3, kFourth), x15 = Mul(x12, x3);
  return Mul(Mul(Linear(x15, kSixteenth), x12), x2);
}
static_assert(Mul(Inverse(Spread(0x53)), Spread(0x53)) == Spread(0x01) && Inverse(0) == 0, "the field inverse");
constexpr std::uint64_t RotlBytes(std::uint64_t x, int s) {
  return ((x << s) & Spread(std::uint8_t(0xff << s))) | ((x >> (8 - s)) & Spread(std::uint8_t(0xff >> (8 - s))));
}
constexpr std::uint64_t SubBytes(std::uint64_t x) {
  const std::uint64_t b = Inverse(x);
  return b ^ RotlBytes(b, 1) ^ RotlBytes(b, 2) ^ RotlBytes(b, 3) ^ RotlBytes(b, 4) ^ Spread(0x63);
}
static_assert(SubBytes(0) == Spread(0x63) && SubBytes(Spread(0x53)) == Spread(0xed), "the AES S-box");

constexpr std::uint32_t Rotr(std::uint32_t x, int s) { return x >> s | x << (32 - s); }
constexpr std::uint32_t XTime32(std::uint32_t x) { return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1b); }

#ifdef OSTREL_AESROUND_X86
__attribute__((target("aes,sse2"))) void HardwareRounds(std::uint8_t* s, const std::uint8_t* keys, int n) noexcept {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  for (int r = 0; r < n; ++r) x = _mm_aesenc_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * r)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), x);
}
#endif

}  // namespace

bool HardwarePresent() noexcept { return Present(); }
bool Hardware() noexcept { return !forced.load(std::memory_order_relaxed) && Present(); }
bool ForcePortable(bool on) noexcept { return forced.exchange(on); }

void PortableRound(std::uint8_t* s, const std::uint8_t* rk) noexcept {
  std::uint64_t half[2];
  std::memcpy(half, s, 16);
  half[0] = SubBytes(half[0]), half[1] = SubBytes(half[1]);
  std::uint8_t b[16], t[16];
  std::memcpy(b, half, 16);
  // Row r of column c comes from column c + r: fixed places, no secret index.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = b[4 * ((c + r) & 3) + r];
  for (int c = 0; c < 4; ++c) {
    std::uint32_t w = std::uint32_t(t[4 * c]) | std::uint32_t(t[4 * c + 1]) << 8 | std::uint32_t(t[4 * c + 2]) << 16 |
                      std::uint32_t(t[4 * c + 3]) << 24;
    // Row r: 2 s_r + 3 s_{r+1} + s_{r+2} + s_{r+3}.
    const std::uint32_t next = Rotr(w, 8);
    w = XTime32(w ^ next) ^ next ^ Rotr(w, 16) ^ Rotr(w, 24);
    for (int r = 0; r < 4; ++r) s[4 * c + r] = std::uint8_t(w >> (8 * r)) ^ rk[4 * c + r];
  }
}

void Rounds(std::uint8_t* s, const std::uint8_t* keys, int n) noexcept {
#ifdef OSTREL_AESROUND_X86
  if (Hardware()) return HardwareRounds(s, keys, n);
#endif
  for (int r = 0; r < n; ++r) PortableRound(s, keys + 16 * r);
}

}  // namespace ostrel::transport::shadowsocks::aesround
