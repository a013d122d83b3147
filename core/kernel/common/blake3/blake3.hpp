// BLAKE3: plain hashing, keyed hashing and key derivation, with output of
// any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::blake3 {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

class Hasher {
 public:
  Hasher();
  static Hasher Keyed(std::span<const std::uint8_t, kKeyLen> key);
  // A hasher for the key material of DeriveKey under this context.
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> input);
  // Writes out.size() bytes of the extendable output; the hasher may be
  // updated and finalised again afterwards.
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  struct Chunk {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t blockLen = 0;
    std::uint8_t blocksCompressed = 0;
    std::uint32_t flags = 0;
    std::size_t Len() const { return std::size_t(blocksCompressed) * kBlockLen + blockLen; }
  };

  Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void PushCv(const std::array<std::uint32_t, 8>& cv, std::uint64_t totalChunks);
  void ResetChunk(std::uint64_t counter);

  std::array<std::uint32_t, 8> key_{};
  std::uint32_t flags_ = 0;
  Chunk chunk_;
  // One chaining value per level of the tree of completed chunks; 54 levels
  // cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stackLen_ = 0;
};

void Hash(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
void KeyedHash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input,
               std::span<std::uint8_t> out);
void DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out);

}  // namespace ostrel::blake3
