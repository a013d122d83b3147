/*
 * Checks the domain set that a trie yields against names it must and must not find. Patterns go
 * into a DomainTrie, NewDomainSet turns the trie into three vectors (leaves, label bitmap,
 * labels), and Has or MatchDomain answers from those. Some tests rebuild a set from its own
 * vectors and expect equal answers, others feed in arbitrary vectors, and the last one uses the
 * trie's Search as the reference. Random inputs come from fixed seeds, so a failing round repeats
 * on the next run.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/kernel/component/trie/domain_set.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"

namespace ostrel::trie {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT needs a void function. A refused pattern is
// reported by name and the rest are still inserted. The result can be null, so callers check it
// before use.
std::shared_ptr<DomainSet> Build(const std::vector<std::string>& patterns) {
  DomainTrie<Empty> t;
  for (const auto& p : patterns) EXPECT_FALSE(t.Insert(p, Empty{})) << p;
  return t.NewDomainSet();
}

// One row of the table: the set built from all the patterns together must find each name in match
// and none in miss. Either list may be empty.
struct SetCase {
  std::vector<std::string> patterns;
  std::vector<std::string> match;
  std::vector<std::string> miss;
};

TEST(DomainSet, Table) {
  const SetCase cases[] = {
      {{"example.com"}, {"example.com", "EXAMPLE.com"}, {"a.example.com", "xexample.com", "com", "example.co"}},
      {{"*.example.com"}, {"a.example.com"}, {"example.com", "a.b.example.com"}},
      {{".example.com"}, {"a.example.com", "a.b.example.com"}, {"example.com", "xexample.com"}},
      {{"+.example.com"}, {"example.com", "a.example.com", "a.b.example.com"}, {"xexample.com", "com"}},
      {{"*.ab", "a.com.ab"}, {"com.ab", "x.ab", "a.com.ab"}, {"b.com.ab", "ab"}},
      {{"*.cn", "*.x.x.x", "*.ab.x.x", "*.com.x"}, {"a.cn", "q.x.x.x", "q.ab.x.x", "q.com.x"}, {"com.a.cn.cn"}},
      {{"a.*.example.com"}, {"a.x.example.com"}, {"a.x.y.example.com", "b.x.example.com", "a.example.com"}},
      {{"+.example.com", "sub.example.com"}, {"a.sub.example.com", "sub.example.com"}, {}},
      {{"api.example.com"}, {"API.Example.COM", "api.EXAMPLE.com"}, {"api.example.org"}},
      // A "*" with nothing after its label gives way to an older pending "*".
      {{"*.b.com", "z.a.*.com"}, {"z.a.b.com", "q.b.com", "z.a.q.com"}, {"y.z.b.com", "y.a.b.com"}},
      {{"B\xC3\x9C" "CHER.de"}, {"b\xC3\xBC" "cher.de", "B\xC3\x9C" "CHER.DE"}, {"bucher.de"}},
      {{"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"},  // пример.рф
       {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4"},  // ПРИМЕР.РФ
       {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC.\xD1\x80\xD1\x84"}},
      {{"*"}, {"localhost"}, {"a.b"}},
  };
  for (const auto& c : cases) {
    auto set = Build(c.patterns);
    ASSERT_NE(set, nullptr);
    std::string ctx;
    // Joined patterns go into the failure message, since the name alone would not tell which row
    // failed.
    for (const auto& p : c.patterns) ctx += p + " ";
    for (const auto& n : c.match) EXPECT_TRUE(set->Has(n)) << ctx << "name " << n;
    for (const auto& n : c.miss) EXPECT_FALSE(set->Has(n)) << ctx << "name " << n;
  }
}

// A trie without patterns gives a null pointer, not an empty set, so callers must test for null. A
// default-constructed set has no vectors and must still answer false, even for the empty name.
TEST(DomainSet, NoSet) {
  DomainTrie<Empty> empty;
  EXPECT_EQ(empty.NewDomainSet(), nullptr);
  const DomainSet none;
  EXPECT_FALSE(none.Has("example.com"));
  EXPECT_FALSE(none.Has(""));
  const constant::DomainMatcher& matcher = none;
  EXPECT_FALSE(matcher.MatchDomain("example.com"));
}

TEST(DomainSet, MatchDomainIsHas) {
  auto set = Build({"+.example.com"});
  const constant::DomainMatcher& matcher = *set;
  EXPECT_TRUE(matcher.MatchDomain("www.example.com"));
  EXPECT_FALSE(matcher.MatchDomain("example.org"));
}

// The stored vectors are what the binary rule-set format holds: check them
// for a small set worked out by hand.
TEST(DomainSet, Layout) {
  // The repeated "ab" must add nothing: two distinct keys of two characters give four labels and
  // five nodes, counting the root.
  auto set = DomainSet::FromPatterns({"ab", "ac", "ab"});
  ASSERT_NE(set, nullptr);
  // Reversed keys "ba", "ca": root -b-> 1 -a-> 3, root -c-> 2 -a-> 4.
  EXPECT_EQ(set->Labels(), (std::vector<std::uint8_t>{'b', 'c', 'a', 'a'}));
  // Bits 0 0 1 | 0 1 | 0 1 | 1 | 1.
  EXPECT_EQ(set->LabelBitmap(), (std::vector<std::uint64_t>{0x1D4}));
  // Nodes are numbered level by level from the root as 0. Both keys end on the second level, at
  // nodes 3 and 4, so bits 3 and 4 are set: 8 + 16 = 0x18.
  EXPECT_EQ(set->Leaves(), (std::vector<std::uint64_t>{0x18}));

  // Loaded back from the stored vectors it answers the same.
  DomainSet loaded(set->Leaves(), set->LabelBitmap(), set->Labels());
  EXPECT_TRUE(loaded.Has("ab"));
  EXPECT_TRUE(loaded.Has("AC"));
  EXPECT_FALSE(loaded.Has("a"));
  EXPECT_FALSE(loaded.Has("ad"));
}

// Many nodes, so rank and select cross several words and samples.
TEST(DomainSet, LargeFromStoredVectors) {
  DomainTrie<Empty> t;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    // 7919 shares no factor with 100000, so the 3000 host numbers are all different. For i = 13
    // the product 102947 leaves 2947, giving "host2947.zone13.example".
    names.push_back("host" + std::to_string(i * 7919 % 100000) + ".zone" + std::to_string(i % 37) + ".example");
    ASSERT_FALSE(t.Insert(names.back(), Empty{}));
  }
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  // The constructor takes leaves, bitmap, labels in that order. The first two have the same type,
  // so swapping them would still compile.
  DomainSet loaded(set->Leaves(), set->LabelBitmap(), set->Labels());
  for (const auto& n : names) {
    ASSERT_TRUE(set->Has(n)) << n;
    ASSERT_TRUE(loaded.Has(n)) << n;
    // Keys are stored reversed, so a change at the front of the name shows only at the end of the
    // walk. Both misses, one character more and one less, follow nearly the whole path of a real
    // name first.
    ASSERT_FALSE(loaded.Has("x" + n)) << n;
    ASSERT_FALSE(loaded.Has(n.substr(1))) << n;
  }
}

// Stored vectors that describe no consistent trie must not take a lookup
// outside them.
TEST(DomainSet, InconsistentVectorsAreSafe) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> names = {"", "a", "com", "a.b.c", "*.x", "moc.elpmaxe", std::string(300, 'a')};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint64_t> leaves(1 + rng() % 3), bitmap(1 + rng() % 4);
    for (auto& w : leaves) w = rng();
    // About a quarter of the words are all ones, which random words would practically never
    // produce. They make long runs of nodes without any label.
    for (auto& w : bitmap) w = rng() % 4 == 0 ? ~std::uint64_t{0} : rng();
    std::vector<std::uint8_t> labels(rng() % 40);
    const char alphabet[] = "abcmo.*+e";
    // The size less one leaves out the terminating zero of the string literal.
    for (auto& l : labels) l = static_cast<std::uint8_t>(alphabet[rng() % (sizeof(alphabet) - 1)]);
    DomainSet set(leaves, bitmap, labels);
    // Random vectors have no right answer, so the result is dropped. What counts is that the call
    // returns.
    for (const auto& n : names) (void)set.Has(n);
  }
  // No closing 1 bit at all, labels without bits, bits without labels.
  const std::vector<std::uint8_t> many(200, 'a');
  // 128 zero bits announce labels but never close the root's list, and there are 200 labels, more
  // than the bitmap has bits.
  DomainSet open({~std::uint64_t{0}}, {0, 0}, many);
  DomainSet noBits({~std::uint64_t{0}}, {}, many);
  DomainSet noLabels({~std::uint64_t{0}}, {0x5555555555555555ull}, {});
  for (const auto& n : names) {
    // The root is a leaf, so only the empty name is found.
    EXPECT_EQ(open.Has(n), n.empty()) << n;
    // The root's leaf bit is set here too, yet with an empty bitmap even the empty name must not
    // be found.
    EXPECT_FALSE(noBits.Has(n)) << n;
    (void)noLabels.Has(n);
  }
}

// A lookup in the set agrees with a search in the trie it was built from.
TEST(DomainSet, AgreesWithTrie) {
  std::mt19937 rng(20240611);
  // So few labels make patterns and names meet often. "ab" ends in "b", so reversed keys share
  // characters across different labels, and the two-byte "ü" brings in non-ASCII text.
  const std::vector<std::string> labels = {"a", "b", "ab", "\xC3\xBC"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Gives 1 to maxLabels labels, as the remainder adds 0 to maxLabels - 1 to the first one. New
  // labels go in front.
  auto randomName = [&](int maxLabels) {
    std::string s = pick(labels);
    const int n = static_cast<int>(rng() % maxLabels);
    for (int i = 0; i < n; ++i) s = pick(labels) + "." + s;
    return s;
  };
  auto randomCase = [&](std::string s) {
    for (auto& ch : s)
      if (rng() % 2) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Byte-wise toupper does not turn the two-byte "ü" into "Ü", so its second byte is swapped by
    // hand, BC to 9C, in a third of the strings.
    if (rng() % 3 == 0) {
      // "ü" -> "Ü"
      for (std::size_t p = s.find("\xC3\xBC"); p != std::string::npos; p = s.find("\xC3\xBC", p + 2)) s[p + 1] = '\x9C';
    }
    return s;
  };

  for (int round = 0; round < 500; ++round) {
    DomainTrie<Empty> t;
    const int count = 1 + static_cast<int>(rng() % 12);
    std::vector<std::string> patterns;
    for (int i = 0; i < count; ++i) {
      std::string p = randomName(3);
      // Two of the six values fall to default and keep the plain name. Case 3 puts the "*" in the
      // middle, such as "a.*.b".
      switch (rng() % 6) {
        case 0: p = "*." + p; break;
        case 1: p = "." + p; break;
        case 2: p = "+." + p; break;
        case 3: p = randomName(2) + ".*." + p; break;
        default: break;
      }
      patterns.push_back(randomCase(p));
      // The same pattern can be drawn twice in a round, so Insert has to accept a repeat without
      // an error.
      ASSERT_FALSE(t.Insert(patterns.back(), Empty{})) << patterns.back();
    }
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    for (int q = 0; q < 200; ++q) {
      const std::string name = randomCase(randomName(5));
      // Search returns a pointer, and non-null means found. Only that is compared, because the set
      // keeps no values.
      const bool want = t.Search(name) != nullptr;
      if (set->Has(name) != want) {
        std::string ctx;
        for (const auto& p : patterns) ctx += p + " ";
        FAIL() << "patterns: " << ctx << "name: " << name << " trie: " << want;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::trie
