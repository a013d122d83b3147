/*
 * Pins down how byte values become groups of four hint bytes and back, working up from the parts.
 * Grid order, number generators and byte layouts are compared with fixed values, because finished
 * tables are built on exact results. Layouts come from a mode or a pattern, and tables from a key,
 * a mode and a pattern. CheckTable then walks a finished table and feeds its encodings back
 * through the decode map. Tables built with equal arguments come from a cache and can be the same
 * object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/kernel/transport/sudoku/table.hpp"

namespace ostrel::transport::sudoku {
namespace {

std::string Rows(const Grid& g) {
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) s += '/';
    s += static_cast<char>('0' + g[i]);
  }
  return s;
}

// There are exactly 288 valid 4x4 sudoku grids. The samples fit an order that tries smaller digits
// first: grids 0 and 1 agree up to the second cell of row three, where 1 comes before 3.
TEST(SudokuGrids, EnumerationOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(Rows(grids[0]), "1234/3412/2143/4321");
  EXPECT_EQ(Rows(grids[1]), "1234/3412/2341/4123");
  EXPECT_EQ(Rows(grids[287]), "4321/2143/3412/1234");
}

// These are the first three Int63 values of Go's math/rand for seed 1, so the generator has to
// match it bit for bit.
TEST(SudokuShuffleRand, CheckValuesForSeedOne) {
  ShuffleRand r(1);
  EXPECT_EQ(r.Int63(), 5577006791947779410);
  EXPECT_EQ(r.Int63(), 8674665223082153551);
  EXPECT_EQ(r.Int63(), 6129484611666145821);
}

// Two generators with one seed are compared: two Uint32 draws from one equal a single Uint64 from
// the other, high half first.
TEST(SudokuRandTest, HalvesAndIntn) {
  SudokuRand a(12345), b(12345);
  EXPECT_EQ(a.Intn(0), 0);
  EXPECT_EQ(a.Intn(1), 0);
  // Intn(0/1) drew nothing: a and b are still in step.
  auto full = b.Uint64();
  EXPECT_EQ(a.Uint32(), static_cast<std::uint32_t>(full >> 32));
  EXPECT_EQ(a.Uint32(), static_cast<std::uint32_t>(full));
  SudokuRand z(0);
  EXPECT_NE(z.Uint64(), 0u);
}

TEST(SudokuLayouts, HintBytesAndPools) {
  auto ascii = NewASCIILayout();
  auto entropy = NewEntropyLayout();
  auto [custom, err] = NewCustomLayout("xpxvvpvv");
  ASSERT_FALSE(err) << err.Text();
  // The value counts from 1 and the position from 0. For ascii, 0x40 + (3 - 1) * 16 + 9 = 0x69;
  // for entropy, (3 - 1) * 32 + 9 = 0x49.
  EXPECT_EQ(ascii.HintByte(3, 9), 0x69);
  EXPECT_EQ(entropy.HintByte(3, 9), 0x49);
  // The pattern names the bits from high to low. Both x bits are set (0xA0), the p bits take 3 - 1
  // = binary 10 (0x40), and the v bits take 9 = binary 1001 (0x11), which adds up to 0xF1.
  EXPECT_EQ(custom.HintByte(3, 9), 0xF1);
  // The ascii sum would be 0x40 + 48 + 15 = 0x7F; a newline takes its place.
  EXPECT_EQ(ascii.HintByte(4, 15), 0x0A);
  EXPECT_EQ(custom.paddingPool.size(), 44u);
  EXPECT_EQ(std::vector<std::uint8_t>(custom.paddingPool.begin(), custom.paddingPool.begin() + 8),
            (std::vector<std::uint8_t>{0x2F, 0x37, 0x3B, 0x3D, 0x3E, 0x3F, 0x67, 0x6B}));
  EXPECT_EQ(custom.padMarker, 0x2F);
  EXPECT_EQ(custom.name, "custom(xpxvvpvv)");
  EXPECT_EQ(entropy.paddingPool.size(), 16u);
  EXPECT_EQ(entropy.paddingPool[0], 0x80);
  EXPECT_EQ(entropy.paddingPool[1], 0x10);
  EXPECT_EQ(entropy.paddingPool[15], 0x17);
  EXPECT_EQ(ascii.paddingPool.size(), 32u);

  struct Case {
    const ByteLayout* l;
    int hints;
  } cases[] = {{&ascii, 129}, {&entropy, 64}, {&custom, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l->name);
    EXPECT_EQ(std::count(c.l->hintTable.begin(), c.l->hintTable.end(), true), c.hints);
    // Padding must never look like a hint, so that one byte is enough to tell them apart.
    for (auto p : c.l->paddingPool) EXPECT_FALSE(c.l->IsHint(p));
    for (int v = 0; v < 64; ++v) {
      EXPECT_TRUE(c.l->IsHint(c.l->encodeGroup[v]));
      EXPECT_EQ(c.l->decodeGroup[c.l->encodeGroup[v]], v);
    }
  }
  // 0x7F is never produced but reads as 63.
  for (int v = 0; v < 64; ++v) EXPECT_NE(ascii.encodeGroup[v], 0x7F);
  EXPECT_TRUE(ascii.IsHint(0x7F));
  EXPECT_EQ(ascii.decodeGroup[0x7F], 63);
}

TEST(SudokuLayouts, CustomPatternErrors) {
  struct Case {
    std::string pattern;
    std::string error;
  } cases[] = {
      {"xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"xpxvvpva", "invalid char 'a' in custom table"},
      {"xpxvvp\xc3\xa9", "invalid char '\xc3\xa9' in custom table"},
      {"xxxvvpvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  // The third pattern has seven characters but eight bytes. It passes the length check, which
  // therefore counts bytes, while the error quotes the whole two-byte character.
  for (const auto& c : cases) {
    auto [l, err] = NewCustomLayout(c.pattern);
    EXPECT_EQ(err.Text(), c.error) << c.pattern;
  }
  auto [spaced, err] = NewCustomLayout(" X p x v v p v V ");
  ASSERT_FALSE(err);
  EXPECT_EQ(spaced.name, "custom(xpxvvpvv)");
}

TEST(SudokuModes, ParseAndNormalize) {
  struct Case {
    std::string in;
    std::string canonical;  // empty: invalid
  } cases[] = {
      {"PREFER_ASCII", "prefer_ascii"},
      {"  ascii ", "prefer_ascii"},
      {"", "prefer_entropy"},
      {"Entropy", "prefer_entropy"},
      {"UP_ASCII_DOWN_ENTROPY", "up_ascii_down_entropy"},
      {"up_entropy_down_", "prefer_entropy"},
      {"up_ascii_down_ascii", "prefer_ascii"},
      {"up_ascii", ""},
      {"ascii_entropy", ""},
  };
  // A missing half after "down_" counts as entropy, and two equal directions collapse into the
  // single mode. Errors quote the input as given, before any trimming or lowercasing.
  for (const auto& c : cases) {
    auto [n, err] = NormalizeASCIIMode(c.in);
    if (c.canonical.empty())
      EXPECT_EQ(err.Text(), "invalid ascii mode: " + c.in);
    else
      EXPECT_EQ(n, c.canonical) << c.in << " " << err.Text();
  }
  auto [l, err] = ResolveLayout("bogus", "");
  EXPECT_EQ(err.Text(), "invalid ascii mode: bogus");
}

// Checks that each encoding decodes to its byte in any order of its four hints. The ASSERT macros
// return from this helper only, so the calling test carries on after a failure.
void CheckTable(const Table& t) {
  std::set<std::uint32_t> keys;
  for (int b = 0; b < 256; ++b) {
    const auto& list = t.EncodeTable[b];
    ASSERT_TRUE(list.size() == 12 || list.size() == 128) << list.size();
    for (auto h : list) {
      // next_permutation reaches every order only from a sorted start. When it wraps it leaves the
      // copy sorted again, so the insert after the loop adds one key per group.
      std::sort(h.begin(), h.end());
      do {
        ASSERT_EQ(t.DecodeMap.Find(PackHintsToKey(h[0], h[1], h[2], h[3])), b);
      } while (std::next_permutation(h.begin(), h.end()));
      keys.insert(PackHintsToKey(h[0], h[1], h[2], h[3]));
    }
  }
  // Equal sizes mean that the map holds no entries beyond the groups in the encode lists.
  EXPECT_EQ(keys.size(), t.DecodeMap.size());
  // A group that no byte value uses is a miss.
  EXPECT_EQ(t.DecodeMap.Find(0), -1);
}

TEST(SudokuTables, BuildCacheAndDirections) {
  auto [a, err] = NewTableWithCustom("key-1", "prefer_entropy", "");
  ASSERT_FALSE(err);
  CheckTable(*a);
  auto [again, err2] = NewTableWithCustom("key-1", "prefer_entropy", "");
  EXPECT_EQ(a.get(), again.get());  // cached per key
  // With the same mode both ways, a table is its own opposite.
  EXPECT_EQ(&a->OppositeDirection(), a.get());

  auto [other, err3] = NewTableWithCustom("key-2", "prefer_entropy", "");
  EXPECT_NE(a->EncodeTable[0], other->EncodeTable[0]);
  EXPECT_EQ(a->Layout().name, other->Layout().name);
  EXPECT_NE(a->Hint(), other->Hint());

  // A pattern is ignored for ascii directions and only the entropy direction uses it.
  auto [asc, e4] = NewTableWithCustom("key-1", "prefer_ascii", "xpxvvpvv");
  EXPECT_EQ(asc->Layout().name, "ascii");
  EXPECT_TRUE(asc->IsASCII);
  // The expected fingerprint has empty pattern arguments, so an unused pattern is dropped before
  // hashing.
  EXPECT_EQ(asc->Hint(), TableHintFingerprint("key-1", "prefer_ascii", "", ""));
  auto [mixed, e5] = NewTableWithCustom("key-1", "up_ascii_down_entropy", "xpxvvpvv");
  ASSERT_FALSE(e5);
  EXPECT_EQ(mixed->Layout().name, "ascii");
  EXPECT_EQ(mixed->OppositeDirection().Layout().name, "custom(xpxvvpvv)");
  // The two directions point back at each other and share one fingerprint.
  EXPECT_EQ(&mixed->OppositeDirection().OppositeDirection(), mixed.get());
  EXPECT_EQ(mixed->OppositeDirection().Hint(), mixed->Hint());
  CheckTable(mixed->OppositeDirection());

  // Spaces do not change the layout but do change the fingerprint.
  auto [c1, e6] = NewTableWithCustom("k", "", "xpxvvpvv");
  auto [c2, e7] = NewTableWithCustom("k", "", "x p x v v p v v");
  EXPECT_EQ(c1->Layout().name, c2->Layout().name);
  EXPECT_EQ(c1->EncodeTable, c2->EncodeTable);
  EXPECT_NE(c1->Hint(), c2->Hint());

  // All eight letters are valid, so the error comes from the count of each letter, and no table is
  // returned.
  auto [bad, e8] = NewTableWithCustom("k", "", "xxxxpppp");
  EXPECT_FALSE(bad);
  EXPECT_EQ(e8.Text(), "custom table must contain exactly 2 x, 2 p, 4 v");
}

}  // namespace
}  // namespace ostrel::transport::sudoku
