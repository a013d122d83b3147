/*
 * Hashes text under a seed drawn on first use and kept for the life of the process, then spreads
 * that hash over eight bytes.
 */
#include "core/kernel/common/utils/global_id.hpp"

#include "core/kernel/common/maphash/maphash.hpp"

namespace ostrel::utils {
namespace {

// Drawn once per process; MakeSeed never returns 0.
std::uint64_t ProcessSeed() {
  static const std::uint64_t seed = maphash::MakeSeed();
  return seed;
}

}  // namespace

std::uint64_t MapHash(std::string_view s) { return maphash::Bytes(ProcessSeed(), s.data(), s.size()); }

std::array<std::uint8_t, 8> GlobalID(std::string_view material) {
  const std::uint64_t h = MapHash(material);
  std::array<std::uint8_t, 8> out{};
  // Shifting gives the same layout on any machine: a hash ending in 0x0102 starts with bytes 02,
  // 01.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace ostrel::utils
