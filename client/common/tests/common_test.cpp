/*
 * Checks the value types and generators of the common layer: lenient integers, order keys,
 * snowflake ids, ISO instants, random strings and the ordered map. Most tests walk a table of
 * inputs and wanted results and name the failing entry in the message. The large-map test measures
 * work instead of time: its key type counts comparisons in one static counter, which the test
 * resets before it fills the map.
 */
#include <gtest/gtest.h>
#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "client/common/ids.hpp"
#include "client/common/lenient_int.hpp"
#include "client/common/record.hpp"

namespace talvane {
namespace {

// Text is trimmed and may be hexadecimal, so " 7 " gives 7 and "0x1F" gives 31, while fractions,
// null and containers give 0. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
// shows that no step goes through floating point. Twenty nines overflow 64 bits and give 0.
TEST(BoolToIntConverter, EveryFormReadsAsOneInteger) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"true", 1},   {"false", 0},        {"42", 42},      {"-7", -7},           {"\"12\"", 12},
      {"\" 7 \"", 7}, {"\"0x1F\"", 31},   {"\"-3\"", -3},  {"\"1.5\"", 0},       {"\"\"", 0},
      {"\"abc\"", 0}, {"1.5", 0},         {"null", 0},     {"[1]", 0},           {"{}", 0},
      {"9007199254740993", 9007199254740993}, {"\"99999999999999999999\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BoolToIntConverter::FromJson(Json::parse(c.json)), c.want) << c.json;
  EXPECT_EQ(BoolToIntConverter::ToJson(5).dump(), "5");
}

TEST(OrderKeys, KeysBetweenNeighbours) {
  using K = std::optional<std::string>;
  // An empty a or b means that side is open. Digits sort as 0-9, A-Z, a-z, so V is number 31 of 62
  // and the middle between a0 and a1 is a0V. After az the whole part grows to b00, and the largest
  // whole part, which has no successor, gets a fraction V instead.
  struct Case {
    K a, b;
    std::string want;
  } cases[] = {
      {{}, {}, "a0"},        {"a0", {}, "a1"},    {{}, "a0", "Zz"},     {"az", {}, "b00"},  {"a9", {}, "aA"},
      {"aZ", {}, "aa"},      {"a0", "a1", "a0V"}, {"a0", "a0V", "a0G"}, {"a0V", "a1", "a0l"}, {"Zz", "a0", "ZzV"},
      {"z" + std::string(26, 'z'), {}, "z" + std::string(26, 'z') + "V"},
  };
  for (const auto& c : cases) {
    const std::string k = indexing::GenerateKeyBetween(c.a, c.b);
    EXPECT_EQ(k, c.want) << c.a.value_or("-") << " .. " << c.b.value_or("-");
    // The new key must lie strictly between its neighbours in plain string order, or sorting by
    // key would lose the position.
    if (c.a) {
      EXPECT_LT(*c.a, k);
    }
    if (c.b) {
      EXPECT_LT(k, *c.b);
    }
  }
  EXPECT_EQ(indexing::GenerateNKeysBetween(3), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_TRUE(indexing::GenerateNKeysBetween(0).empty());
}

TEST(OrderKeys, InvalidKeysAreRefused) {
  const std::string smallest = "A" + std::string(26, '0');
  // a00 and a10 end in a zero fraction digit, the third is the lowest whole part, with no room
  // below it, and 1a does not begin with a letter.
  for (const std::string& bad : {std::string("a00"), std::string("a10"), smallest, std::string("1a")})
    EXPECT_THROW(indexing::GenerateKeyBetween(bad, std::nullopt), OrderKeyError) << bad;
  try {
    // Equal neighbours leave no key between them. FAIL is reached only if nothing was thrown.
    indexing::GenerateKeyBetween("a1", "a1");
    FAIL();
  } catch (const OrderKeyError& e) {
    EXPECT_STREQ(e.what(), "Second order key must be greater than the first: a1, a1");
  }
}

TEST(Snowflake, IdsCarryTimeWorkerAndSequence) {
  Snowflake s;
  const int64_t a = s.Id();
  const int64_t b = s.Id();
  // Bit 12 is the lowest bit above the 12-bit sequence, in the worker part, and is set in both
  // ids. The time starts at bit 22.
  EXPECT_NE(a & 0x1000, 0);
  EXPECT_NE(b & 0x1000, 0);
  // The real clock may tick between the two calls. Within one millisecond the sequence grows by 1,
  // and in a new one it starts at 0.
  if ((a >> 22) == (b >> 22))
    EXPECT_EQ((b & 0xFFF) - (a & 0xFFF), 1);
  else
    EXPECT_EQ(b & 0xFFF, 0);
  EXPECT_GT(a, int64_t{1} << 53);  // why the JSON layer must keep integers exact
  EXPECT_EQ(s.BuildId(77), 77);
}

TEST(Instant, IsoTextRoundTripsWithItsUtcFlag) {
  // Three and six fraction digits, the Z and a time before 1970 must all come back exactly as
  // written.
  for (const char* text : {"2024-03-05T12:00:00.000", "2024-03-05T12:00:00.123456", "2024-03-05T12:00:00.900Z",
                           "1969-12-31T23:59:59.999"}) {
    auto t = Instant::ParseIso(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->ToIso(), text);
  }
  auto local = Instant::ParseIso("2024-03-05T12:00:00");
  auto utc = Instant::ParseIso("2024-03-05T11:00:00Z");
  // 12:00 at +01:00 is 11:00 UTC, so it equals the instant above. The text without a zone is not
  // marked as UTC.
  auto offset = Instant::ParseIso("2024-03-05T12:00:00+01:00");
  ASSERT_TRUE(local && utc && offset);
  EXPECT_TRUE(utc->utc);
  EXPECT_EQ(*offset, *utc);
  EXPECT_FALSE(local->utc);
  // Refused are an empty text, month 13, a word, hour 25 and a point with no digits after it.
  for (const char* bad : {"", "2024-13-01", "yesterday", "2024-03-05T25:00:00", "2024-03-05T12:00:00.Z"})
    EXPECT_FALSE(Instant::ParseIso(bad)) << bad;
}

}  // namespace
}  // namespace talvane

namespace talvane {
namespace {

TEST(RandomString, LengthAndAlphabet) {
  for (int round = 0; round < 200; ++round) {
    const std::string s = GenerateRandomString();
    size_t chars = 0;
    // The header counts characters while the body moves i by the bytes of each, 1 or 3.
    for (size_t i = 0; i < s.size(); ++chars) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ASSERT_TRUE(std::isalnum(c)) << s;
        ++i;
        continue;
      }
      // 1110 in the upper four bits marks the first byte of a three-byte UTF-8 sequence.
      ASSERT_EQ(c & 0xF0, 0xE0) << "a three-byte sequence";
      ASSERT_LE(i + 2, s.size() - 1);
      // Joins 4, 6 and 6 payload bits. The bytes E4 B8 80 give 0x4000, 0xE00 and 0, together
      // 0x4E00, the lower bound checked next.
      const uint32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      ASSERT_GE(cp, 0x4E00u);
      ASSERT_LE(cp, 0x9FA5u);
      i += 3;
    }
    // The limits are in characters, so the byte length can be up to three times as large.
    ASSERT_GE(chars, 20u);
    ASSERT_LE(chars, 200u);
  }
  const std::string u = UuidV4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  // Position 14 holds the version digit, and position 19 the variant, whose top bits 10 allow only
  // 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
// Equality is of the entries, in any order; the one-pass path for maps in
// the same order must not change the answer.
TEST(OrderedMapEquality, EntriesInAnyOrder) {
  using M = OrderedMap<std::string, int>;
  struct Case {
    const char* name;
    M a, b;
    bool equal;
  } cases[] = {
      {"same order", {{"x", 1}, {"y", 2}, {"z", 3}}, {{"x", 1}, {"y", 2}, {"z", 3}}, true},
      {"value differs in the shared prefix", {{"x", 1}, {"y", 2}}, {{"x", 1}, {"y", 5}}, false},
      {"same entries, later ones swapped", {{"x", 1}, {"y", 2}, {"z", 3}}, {{"x", 1}, {"z", 3}, {"y", 2}}, true},
      {"swapped and a value differs", {{"x", 1}, {"y", 2}, {"z", 3}}, {{"x", 1}, {"z", 3}, {"y", 4}}, false},
      {"other key after the prefix", {{"x", 1}, {"y", 2}}, {{"x", 1}, {"w", 2}}, false},
      {"sizes differ", {{"x", 1}}, {{"x", 1}, {"y", 2}}, false},
      {"both empty", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Compared both ways round, since the answer must not depend on which map is walked.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

}  // namespace talvane

namespace talvane {
namespace {

// A key that counts how often keys are compared.
struct CountedKey {
  std::string text;
  // One counter for all keys, which a const comparison can still raise because it is static.
  static inline size_t compares = 0;
  bool operator==(const CountedKey& o) const {
    ++compares;
    return text == o.text;
  }
};

}  // namespace
}  // namespace talvane

// Has to stand before the first use of OrderedMap with this key. It hashes the same text that
// operator== compares, so equal keys get equal hashes.
template <>
struct std::hash<talvane::CountedKey> {
  size_t operator()(const talvane::CountedKey& k) const { return std::hash<std::string>{}(k.text); }
};

namespace talvane {
namespace {

// A map of a delay for each of thousands of nodes: filling and reading it
// compares keys a few times per key, not once per key already there, and
// it still behaves as the small map does (order, overwrite, erase).
TEST(OrderedMapLookup, ALargeMapFindsItsKeysWithoutWalkingThem) {
  constexpr size_t kKeys = 5000;
  auto key = [](size_t i) { return CountedKey{"node-" + std::to_string(i)}; };
  OrderedMap<CountedKey, size_t> map;
  CountedKey::compares = 0;
  for (size_t i = 0; i < kKeys; ++i) map.Set(key(i), i);
  // A missing key reads as kKeys, which no i in the loop equals, so it fails the check instead of
  // dereferencing null.
  for (size_t i = 0; i < kKeys; ++i) ASSERT_EQ(map.Find(key(i)) ? *map.Find(key(i)) : kKeys, i);
  EXPECT_EQ(map.Find(key(kKeys)), nullptr);
  // The limit is 100,000 comparisons. Walking the earlier keys on every insert would take about
  // 12.5 million for the filling alone.
  EXPECT_LT(CountedKey::compares, 20 * kKeys);

  map.Set(key(7), 70);
  EXPECT_TRUE(map.Erase(key(3)));
  EXPECT_FALSE(map.Erase(key(3)));
  EXPECT_EQ(map.size(), kKeys - 1);
  EXPECT_EQ(map.Find(key(3)), nullptr);
  ASSERT_NE(map.Find(key(7)), nullptr);
  EXPECT_EQ(*map.Find(key(7)), 70u);
  ASSERT_NE(map.Find(key(4)), nullptr);
  EXPECT_EQ(*map.Find(key(4)), 4u) << "the keys after an erased one are found at their new places";
  std::vector<std::string> order;
  for (const auto& [k, v] : map) order.push_back(k.text);
  EXPECT_EQ(order[2], "node-2");
  EXPECT_EQ(order[3], "node-4");
  EXPECT_EQ(order.back(), "node-" + std::to_string(kKeys - 1));
  map.Set(key(3), 3);
  // After the erase 4999 entries were left, so the key set again sits at index 4999, the last one.
  EXPECT_EQ(map.begin()[static_cast<std::ptrdiff_t>(kKeys - 1)].first.text, "node-3") << "a key set again goes last";

  // Shrunk below the index's size by erasing, it still finds every key.
  OrderedMap<CountedKey, size_t> small;
  for (size_t i = 0; i < 40; ++i) small.Set(key(i), i);
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(small.Erase(key(i)));
  // Ten of the forty keys are left, and each has moved thirty places forward.
  for (size_t i = 30; i < 40; ++i) EXPECT_EQ(*small.Find(key(i)), i);
  OrderedMap<CountedKey, size_t> copy = map;
  EXPECT_TRUE(copy == map);
  EXPECT_EQ(*copy.Find(key(9)), 9u);
}

}  // namespace
}  // namespace talvane
