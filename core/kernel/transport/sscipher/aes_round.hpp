// One full AES encryption round on a 16-byte state, the building block of
// the wide-block and tweakable ciphers (AEZ, Deoxys-BC): SubBytes,
// ShiftRows, MixColumns, then the round key, as the x86 AESENC instruction.
// OpenSSL offers no single round, so the round comes from the S-box's
// definition through four combined tables made at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel::transport::shadowsocks::aesround {

// A state as four little-endian column words: byte k of a block is row
// k mod 4 of column k div 4.
struct State {
  std::uint32_t w[4];
};

inline State Load(const std::uint8_t* p) {
  State s;
  for (int c = 0; c < 4; ++c)
    s.w[c] = std::uint32_t(p[4 * c]) | std::uint32_t(p[4 * c + 1]) << 8 | std::uint32_t(p[4 * c + 2]) << 16 |
             std::uint32_t(p[4 * c + 3]) << 24;
  return s;
}
inline void Store(const State& s, std::uint8_t* p) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) p[4 * c + r] = std::uint8_t(s.w[c] >> (8 * r));
}

namespace table {
constexpr std::uint8_t Rotl8(std::uint8_t x, int s) { return std::uint8_t(x << s | x >> (8 - s)); }
constexpr std::uint8_t XTime(std::uint8_t x) { return std::uint8_t(x << 1 ^ (x & 0x80 ? 0x1B : 0)); }
constexpr std::array<std::uint8_t, 256> SBox() {
  // Walks GF(2^8) by the generator 3 and its inverse, then the affine map.
  std::array<std::uint8_t, 256> box{};
  std::uint8_t p = 1, q = 1;
  do {
    p = std::uint8_t(p ^ (p << 1) ^ (p & 0x80 ? 0x1B : 0));
    q ^= std::uint8_t(q << 1);
    q ^= std::uint8_t(q << 2);
    q ^= std::uint8_t(q << 4);
    if (q & 0x80) q ^= 0x09;
    box[p] = std::uint8_t(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  box[0] = 0x63;
  return box;
}
// Column contribution of a row-0 byte: (2s, s, s, 3s) from row 0 down.
constexpr std::array<std::uint32_t, 256> T0() {
  std::array<std::uint8_t, 256> box = SBox();
  std::array<std::uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t s = box[std::size_t(x)], s2 = XTime(s), s3 = std::uint8_t(s2 ^ s);
    t[std::size_t(x)] = std::uint32_t(s2) | std::uint32_t(s) << 8 | std::uint32_t(s) << 16 | std::uint32_t(s3) << 24;
  }
  return t;
}
inline constexpr std::array<std::uint32_t, 256> kT0 = T0();
constexpr std::uint32_t Rotl(std::uint32_t x, int s) { return x << s | x >> (32 - s); }
}  // namespace table

// s = MixColumns(ShiftRows(SubBytes(s))) xor rk.
inline void Round(State& s, const State& rk) {
  using table::kT0, table::Rotl;
  State o;
  for (int c = 0; c < 4; ++c) {
    // Row r of output column c comes from column c + r after ShiftRows.
    std::uint32_t a0 = s.w[c] & 0xff, a1 = s.w[(c + 1) & 3] >> 8 & 0xff, a2 = s.w[(c + 2) & 3] >> 16 & 0xff,
                  a3 = s.w[(c + 3) & 3] >> 24;
    o.w[c] = kT0[a0] ^ Rotl(kT0[a1], 8) ^ Rotl(kT0[a2], 16) ^ Rotl(kT0[a3], 24) ^ rk.w[c];
  }
  s = o;
}

inline State Xor(const State& a, const State& b) {
  return State{{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

}  // namespace ostrel::transport::shadowsocks::aesround
