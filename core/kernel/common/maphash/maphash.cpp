/*
 * Hashes byte ranges under a 64-bit seed and hands out seeds. Bytes folds 16-byte blocks into a
 * running state, then mixes in the tail and the length.
 */
#include "core/kernel/common/maphash/maphash.hpp"

#include <atomic>
#include <random>

namespace ostrel::maphash {
namespace {

std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v;
  // memcpy allows unaligned input; the value follows the machine's byte order.
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t Load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
constexpr std::uint64_t k3 = 0x589965cc75374cc3ull;

}  // namespace

std::uint64_t MakeSeed() {
  // A splitmix64 sequence over an entropy-seeded start: cheap and lock-free.
  static std::atomic<std::uint64_t> state{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  while (true) {
    // fetch_add returns the old state, so the step is added again; concurrent callers each get
    // their own state.
    std::uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ull) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    if (z != 0) return z;
  }
}

std::uint64_t Bytes(std::uint64_t seed, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed ^ Mix(seed ^ k0, k1) ^ n;
  std::size_t i = n;
  // Strictly greater, so non-empty input leaves 1 to 16 bytes for the tail.
  while (i > 16) {
    h = Mix(Load64(p) ^ k1, Load64(p + 8) ^ h);
    p += 16;
    i -= 16;
  }
  std::uint64_t a = 0, b = 0;
  if (i > 8) {
    a = Load64(p);
    // The loads may overlap: with 10 bytes left they cover 0-7 and 2-9, never reading past the
    // end.
    b = Load64(p + i - 8);
  } else if (i >= 4) {
    a = Load32(p);
    b = Load32(p + i - 4);
  } else if (i > 0) {
    a = (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[i >> 1]) << 8) | p[i - 1];
  }
  return Mix(Mix(a ^ k2, b ^ h) ^ k3, n ^ k1);
}

}  // namespace ostrel::maphash
