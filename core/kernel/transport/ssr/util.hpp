// Small primitives shared by the ShadowsocksR layers: hashes, checksums,
// RC4, the random sources and byte-order helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::ssr {

using Bytes = shadowsocks::Bytes;
using BSpan = std::span<const std::uint8_t>;

Bytes HmacMD5(BSpan key, BSpan data);
Bytes HmacSHA1(BSpan key, BSpan data);
Bytes MD5Sum(BSpan data);
Bytes SHA1Sum(BSpan data);
std::uint32_t CRC32(BSpan data);
std::uint32_t Adler32(BSpan data);

// A plain RC4 stream under key.
shadowsocks::KeyStreamPtr NewRC4(BSpan key);

// Uniform in [lo, hi] from the non-cryptographic generator.
int Uniform(int lo, int hi);
// Uniform in [0, 1) with 53 random bits.
double UniformReal();
std::uint64_t Rand64();
void SecureRandom(std::span<std::uint8_t> p);
// Appends n bytes from the secure random source.
void AppendRandom(Bytes& out, std::size_t n);

inline void PutLE16(Bytes& o, std::uint32_t v) { o.push_back(std::uint8_t(v)), o.push_back(std::uint8_t(v >> 8)); }
inline void PutBE16(Bytes& o, std::uint32_t v) { o.push_back(std::uint8_t(v >> 8)), o.push_back(std::uint8_t(v)); }
inline void PutLE32(Bytes& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(std::uint8_t(v >> (8 * i)));
}
inline std::uint32_t LE16(const std::uint8_t* p) { return p[0] | std::uint32_t(p[1]) << 8; }
inline std::uint32_t BE16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
inline std::uint32_t LE32(const std::uint8_t* p) { return LE16(p) | LE16(p + 2) << 16; }
inline void Append(Bytes& o, BSpan s) { o.insert(o.end(), s.begin(), s.end()); }
inline BSpan AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace ostrel::transport::ssr
