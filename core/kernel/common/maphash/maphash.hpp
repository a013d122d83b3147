// Seeds and a seeded 64-bit hash for map keys that are not plain integers.
//
// Comparable(seed, v) hashes texts by content; other types hash through a
// Hasher<T> specialisation (a record combines its fields with Combine), or,
// failing that, through std::hash mixed with the seed.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::maphash {

// A random non-zero seed from a fast generator seeded from system entropy.
std::uint64_t MakeSeed();

__extension__ typedef unsigned __int128 Uint128;

// The high and low halves of a 128-bit product, folded.
inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Uint128 p = static_cast<Uint128>(a) * b;
  return static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p);
}

// Seeded hash of a byte string.
std::uint64_t Bytes(std::uint64_t seed, const void* data, std::size_t n);

// Seeded hash of a 64-bit number.
inline std::uint64_t Uint64(std::uint64_t seed, std::uint64_t v) {
  return Mix(Mix(v ^ seed, 0x9e3779b97f4a7c15ull) ^ 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull);
}

// Folds the hash of one more field into h.
inline std::uint64_t Combine(std::uint64_t h, std::uint64_t field) {
  return Mix(h ^ field, 0x8ebc6af09c88c6e3ull);
}

// Specialise for record keys: static std::uint64_t Hash(std::uint64_t seed, const T&).
template <class T, class = void>
struct Hasher {
  static std::uint64_t Hash(std::uint64_t seed, const T& v) {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      return Uint64(seed, static_cast<std::uint64_t>(v));
    } else {
      return Uint64(seed, static_cast<std::uint64_t>(std::hash<T>()(v)));
    }
  }
};

template <>
struct Hasher<std::string_view> {
  static std::uint64_t Hash(std::uint64_t seed, std::string_view s) { return Bytes(seed, s.data(), s.size()); }
};
template <>
struct Hasher<std::string> {
  static std::uint64_t Hash(std::uint64_t seed, const std::string& s) { return Bytes(seed, s.data(), s.size()); }
};

template <class T>
std::uint64_t Comparable(std::uint64_t seed, const T& v) {
  return Hasher<T>::Hash(seed, v);
}

}  // namespace ostrel::maphash
