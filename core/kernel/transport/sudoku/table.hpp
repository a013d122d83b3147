// Sudoku grid codec tables: each byte value stands for one solved 4x4 grid,
// sent as four cells (hints) that no other grid shares. A hint is one byte
// whose bit pattern follows a layout (ascii, entropy or custom).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::transport::sudoku {

using Grid = std::array<std::uint8_t, 16>;

// Text helpers shared by the Sudoku settings: white space trimmed, ASCII
// lower-cased.
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);

// The 288 solved 4x4 grids in depth-first order.
const std::vector<Grid>& GenerateAllGrids();

struct ByteLayout {
  std::string name;
  std::uint8_t hintMask = 0;
  std::uint8_t hintValue = 0;
  std::uint8_t padMarker = 0;
  std::vector<std::uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::uint8_t, 64> encodeGroup{};
  std::array<std::uint8_t, 256> decodeGroup{};

  bool IsHint(std::uint8_t b) const { return hintTable[b]; }
  std::uint8_t HintByte(int value, int pos) const { return encodeGroup[16 * ((value - 1) & 3) + (pos & 15)]; }
};

ByteLayout NewASCIILayout();
ByteLayout NewEntropyLayout();
errors::Result<ByteLayout> NewCustomLayout(std::string_view pattern);
errors::Result<ByteLayout> ResolveLayout(std::string_view mode, std::string_view pattern);

enum class ModeToken { kAscii, kEntropy };

struct ASCIIMode {
  ModeToken uplink = ModeToken::kEntropy;
  ModeToken downlink = ModeToken::kEntropy;
  std::string Canonical() const;
};

errors::Result<ASCIIMode> ParseASCIIMode(std::string_view mode);
errors::Result<std::string> NormalizeASCIIMode(std::string_view mode);

using HintTuple = std::array<std::uint8_t, 4>;

std::uint32_t PackHintsToKey(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// Packed hint keys to byte values: open addressing in one flat array, so a
// lookup is one multiply and, mostly, one cache line.
class DecodeTable {
 public:
  void Insert(std::uint32_t key, std::uint8_t value);
  // The byte value, or -1 when the key is not a group of this table.
  int Find(std::uint32_t key) const {
    for (std::size_t i = Slot(key);; i = (i + 1) & kMask) {
      const auto& e = slots_[i];
      if (!e.used) return -1;
      if (e.key == key) return e.value;
    }
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kSlots = 1 << 16;  // at most 256 * 128 keys
  static constexpr std::size_t kMask = kSlots - 1;
  static std::size_t Slot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 16; }
  struct Entry {
    std::uint32_t key = 0;
    std::uint8_t value = 0;
    bool used = false;
  };
  std::vector<Entry> slots_ = std::vector<Entry>(kSlots);
  std::size_t size_ = 0;
};

// One direction of the codec. Immutable once built; shared by connections.
class Table {
 public:
  std::array<std::vector<HintTuple>, 256> EncodeTable;
  DecodeTable DecodeMap;
  std::vector<std::uint8_t> PaddingPool;
  bool IsASCII = false;

  ByteLayout layout;

  const ByteLayout& Layout() const { return layout; }
  std::uint32_t Hint() const { return hint_; }
  const Table& OppositeDirection() const { return opposite_ ? *opposite_ : *this; }

 private:
  friend struct TablePair;
  friend errors::Result<std::shared_ptr<const Table>> NewTableWithCustom(std::string_view, std::string_view,
                                                                         std::string_view);
  const Table* opposite_ = nullptr;
  std::uint32_t hint_ = 0;
};

using TablePtr = std::shared_ptr<const Table>;

// The uplink table for a key, mode text and custom pattern; its opposite is
// the downlink. Built once per distinct input and cached.
errors::Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern);

std::uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical_mode, std::string_view up_pattern,
                                   std::string_view down_pattern);

// Additive lagged Fibonacci generator (lags 607/273) used for the key shuffle.
class ShuffleRand {
 public:
  explicit ShuffleRand(std::int64_t seed);
  std::int64_t Int63();
  std::uint32_t Uint32() { return static_cast<std::uint32_t>(Int63() >> 31); }
  // Uniform in [0, n) for 0 < n < 2^31.
  std::uint32_t Bounded(std::uint32_t n);

 private:
  std::array<std::int64_t, 607> vec_{};
  int tap_ = 0;
  int feed_ = 0;
};

// xorshift64* with a cached low half; owned by one connection.
class SudokuRand {
 public:
  SudokuRand();  // seeded from the system's secure random source
  explicit SudokuRand(std::uint64_t state) : state_(state ? state : kZeroReplacement()) {}
  std::uint32_t Uint32();
  std::uint64_t Uint64();
  int Intn(int n);

 private:
  static std::uint64_t kZeroReplacement();
  std::uint64_t Next();
  std::uint64_t state_;
  std::uint32_t cached_ = 0;
  bool have_cached_ = false;
};

inline std::uint32_t FastIntnFromUint32(std::uint32_t u, std::uint32_t n) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(u) * n) >> 32);
}

}  // namespace ostrel::transport::sudoku
