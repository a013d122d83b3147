/*
 * Checks how domain patterns are split, lower-cased, stored and looked up. ValidAndSplitDomain
 * turns a pattern or name into lower-case labels or refuses it, and the Unicode helpers lower and
 * reverse whole characters instead of bytes. The trie tests insert patterns with a recognisable
 * value and compare what Search finds, so a mismatch shows which pattern won. The later ones check
 * that Optimize changes no result, what Foreach reports back, and that an empty trie yields no
 * domain set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/component/trie/unicode.hpp"

namespace ostrel::trie {
namespace {

using Labels = std::vector<std::string>;

// A want of nullopt means the input is refused, which differs from a list holding an empty label.
struct SplitCase {
  const char* input;
  std::optional<Labels> want;
};

// An empty label is accepted only in first place and only with another label after it: ".com"
// gives "" and "com", while ".", "..com", "a..b.com" and the trailing dot of "example.com." are
// refused. White space is refused at either end, Unicode spaces included.
TEST(ValidAndSplitDomain, Table) {
  // Some literals are broken in two because a \x escape takes in every hex digit that follows:
  // without the break, the C of "CHER" would become part of \x9C.
  const SplitCase cases[] = {
      {"example.com", Labels{"example", "com"}},
      {"Example.COM", Labels{"example", "com"}},
      {"com", Labels{"com"}},
      {".com", Labels{"", "com"}},
      {"*.example.com", Labels{"*", "example", "com"}},
      {"+.example.com", Labels{"+", "example", "com"}},
      {"", std::nullopt},
      {".", std::nullopt},
      {"example.com.", std::nullopt},
      {" example.com", std::nullopt},
      {"example.com ", std::nullopt},
      {"\texample.com", std::nullopt},
      {"example.com\xC2\xA0", std::nullopt},      // U+00A0 no-break space
      {"\xE3\x80\x80" "example.com", std::nullopt},  // U+3000 ideographic space
      {"\xE2\x80\x89" "example.com", std::nullopt},  // U+2009 thin space
      {"a..b.com", std::nullopt},
      {"..com", std::nullopt},
      {"a b.com", Labels{"a b", "com"}},  // only the ends are checked
      {"B\xC3\x9C" "CHER.de", Labels{"b\xC3\xBC" "cher", "de"}},             // BÜCHER
      {"\xCE\x91\xCE\x92\xCE\x93.gr", Labels{"\xCE\xB1\xCE\xB2\xCE\xB3", "gr"}},  // ΑΒΓ
      {"\xD0\x9F\xD0\xA0.\xD0\xA0\xD0\xA4", Labels{"\xD0\xBF\xD1\x80", "\xD1\x80\xD1\x84"}},  // ПР.РФ
      {"\xE2\x84\xAA.com", Labels{"k", "com"}},  // Kelvin sign
      {"\xC4\xB0.tr", Labels{"i", "tr"}},        // capital I with dot above
      {"\xC8\xBA.x", Labels{"\xE2\xB1\xA5", "x"}},  // Ⱥ grows to three bytes
      {"a\xFF" "B.com", Labels{"a\xFF" "b", "com"}},  // invalid bytes kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAndSplitDomain(c.input), c.want) << "input: " << c.input;
  }
}

// Reversal moves whole characters: the two bytes of ü keep their order while their place changes.
// A byte that is not valid UTF-8 moves as a unit of its own, so a, FF, ü becomes ü, FF, a.
TEST(Unicode, LowerAndReverse) {
  EXPECT_EQ(ToLower("ABC.\xC3\x84\xC3\x96\xC3\x9C"), "abc.\xC3\xA4\xC3\xB6\xC3\xBC");
  EXPECT_EQ(ToLower("\xEF\xBC\xA1"), "\xEF\xBD\x81");  // fullwidth A
  EXPECT_EQ(ToLower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret capital long I
  EXPECT_EQ(ReverseByRunes("+.b\xC3\xBC" "cher.de"), "ed.rehc\xC3\xBC" "b.+");
  EXPECT_EQ(ReverseByRunes("a\xFF\xC3\xBC"), "\xC3\xBC\xFF" "a");

  const std::string name = "API.B\xC3\x9C" "CHER.De";
  // LowerReversedInto receives a bare pointer and no size, so the caller must provide enough room
  // first. Lowering can lengthen a name, as the Ⱥ row above shows, so name.size() alone is not a
  // sufficient size in general. The returned length then trims the buffer.
  std::string buf(2 * LowerBound(name.size()), '\0');
  buf.resize(LowerReversedInto(name, buf.data()));
  EXPECT_EQ(buf, "ed.rehc\xC3\xBC" "b.ipa");
}

class DomainTrieTest : public ::testing::Test {
 protected:
  // The value found for name, "" when none.
  std::string Find(const DomainTrie<std::string>& t, const std::string& name) {
    const Node<std::string>* n = t.Search(name);
    return n ? n->Data() : "";
  }
  DomainTrie<std::string> trie_;
};

TEST_F(DomainTrieTest, InsertRefusesInvalidPatterns) {
  for (const char* p : {"", "example.com.", " example.com", "a..b.com", "."}) {
    Error err = trie_.Insert(p, "x");
    ASSERT_TRUE(err) << p;
    EXPECT_EQ(err.Text(), "invalid domain");
    EXPECT_TRUE(err.Is(ErrInvalidDomain()));
  }
  // The refused patterns must leave nothing behind, not even part of a path.
  EXPECT_TRUE(trie_.IsEmpty());
  // A leading dot covers names at any depth below the domain but not the domain itself, so "com"
  // finds nothing.
  EXPECT_FALSE(trie_.Insert(".com", "below-com"));
  EXPECT_FALSE(trie_.IsEmpty());
  EXPECT_EQ(Find(trie_, "a.com"), "below-com");
  EXPECT_EQ(Find(trie_, "a.b.com"), "below-com");
  EXPECT_EQ(Find(trie_, "com"), "");
}

TEST_F(DomainTrieTest, CaseInsensitive) {
  ASSERT_FALSE(trie_.Insert("Example.COM", "upper"));
  ASSERT_FALSE(trie_.Insert("api.example.com", "api"));
  ASSERT_FALSE(trie_.Insert("B\xC3\x9C" "CHER.de", "buecher"));
  EXPECT_EQ(Find(trie_, "example.com"), "upper");
  EXPECT_EQ(Find(trie_, "EXAMPLE.com"), "upper");
  EXPECT_EQ(Find(trie_, "API.Example.COM"), "api");
  EXPECT_EQ(Find(trie_, "b\xC3\xBC" "cher.DE"), "buecher");
}

// An exact label wins over "*", and "*" wins over "+" or a leading dot. "*" stands for exactly one
// label, so "x.b.example.com" passes over B and gets D. A more specific branch that leads nowhere
// does not end the search: "x.a.example.com" finds nothing below "a" and falls back to D.
TEST_F(DomainTrieTest, Priority) {
  ASSERT_FALSE(trie_.Insert("a.example.com", "A"));
  ASSERT_FALSE(trie_.Insert("*.example.com", "B"));
  ASSERT_FALSE(trie_.Insert(".example.com", "C"));
  ASSERT_FALSE(trie_.Insert("+.example.com", "D"));  // replaces C
  ASSERT_FALSE(trie_.Insert("+.sub.other.org", "E"));
  ASSERT_FALSE(trie_.Insert("+.other.org", "F"));
  // G and H share the "*" label. "a.x.example.org" goes through it to G and "x.example.org" stops
  // on it at H, but "b.x.example.org" finds nothing, as H does not reach a level deeper.
  ASSERT_FALSE(trie_.Insert("a.*.example.org", "G"));
  ASSERT_FALSE(trie_.Insert("*.example.org", "H"));
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.example.com", "A"},
      {"b.example.com", "B"},
      {"x.b.example.com", "D"},
      {"x.a.example.com", "D"},
      {"example.com", "D"},
      {"sub.other.org", "E"},
      {"a.sub.other.org", "E"},
      {"other.org", "F"},
      {"x.other.org", "F"},
      {"a.x.example.org", "G"},
      {"b.x.example.org", ""},
      {"x.example.org", "H"},
      {"a.x.y.example.org", ""},
      {"example.org", ""},
      {"org", ""},
      {".example.com", ""},  // a leading dot in a name finds nothing
      {"example.com.", ""},
      {"", ""},
      {"xexample.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(trie_, c.name), c.want) << c.name;
}

// The exact entry covers only its own name. One label further down, the search has to return to
// the "+" of the parent domain.
TEST_F(DomainTrieTest, ComplexWildcardOverSubdomain) {
  ASSERT_FALSE(trie_.Insert("+.example.com", "plus"));
  ASSERT_FALSE(trie_.Insert("sub.example.com", "sub"));
  EXPECT_EQ(Find(trie_, "a.sub.example.com"), "plus");
  EXPECT_EQ(Find(trie_, "sub.example.com"), "sub");
}

TEST_F(DomainTrieTest, InsertAgainReplaces) {
  ASSERT_FALSE(trie_.Insert("example.com", "1"));
  ASSERT_FALSE(trie_.Insert("EXAMPLE.com", "2"));
  EXPECT_EQ(Find(trie_, "example.com"), "2");
}

// Each pattern is its own value, so the results name the pattern that matched. The names include
// misses such as "one.net", "three.io" and "b.b.four.io", which must still be misses after
// Optimize.
TEST_F(DomainTrieTest, OptimizeKeepsResults) {
  const std::vector<std::string> patterns = {
      "a.example.com", "*.example.com", "+.example.com", "b.example.com", "c.example.com", "only.one.net",
      "+.two.net",     "x.two.net",     ".three.io",     "a.*.four.io",   "*.*.five.io"};
  for (const auto& p : patterns) ASSERT_FALSE(trie_.Insert(p, p));
  const std::vector<std::string> names = {"a.example.com", "z.example.com", "z.z.example.com", "example.com",
                                          "only.one.net",  "one.net",       "two.net",         "x.two.net",
                                          "y.x.two.net",   "three.io",      "a.three.io",      "a.b.four.io",
                                          "b.b.four.io",   "a.b.five.io",   "five.io"};
  std::map<std::string, std::string> before;
  for (const auto& n : names) before[n] = Find(trie_, n);
  trie_.Optimize();
  for (const auto& n : names) EXPECT_EQ(Find(trie_, n), before[n]) << n;
  // Still usable for insertion after compaction.
  ASSERT_FALSE(trie_.Insert("d.example.com", "d"));
  // Before this insert, "*.example.com" would have matched the name, so finding "d" shows that the
  // new exact entry took effect.
  EXPECT_EQ(Find(trie_, "d.example.com"), "d");
  EXPECT_EQ(Find(trie_, "a.example.com"), "a.example.com");
}

// Patterns come back as they are stored, not as they were written. ".dot.com" returns as
// "+.dot.com", and "+.plus.com" returns as two entries, itself and the bare "plus.com", so five
// inserts give six results.
TEST_F(DomainTrieTest, ForeachGivesStoredPatterns) {
  for (const char* p : {"example.com", "*.example.com", ".dot.com", "+.plus.com", "a.*.b.com"})
    ASSERT_FALSE(trie_.Insert(p, p));
  std::vector<std::string> got;
  trie_.Foreach([&](std::string_view pattern, const std::string&) {
    got.emplace_back(pattern);
    return true;
  });
  // Sorted so that the test does not depend on the order of the walk.
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {"*.example.com", "+.dot.com", "+.plus.com", "a.*.b.com", "example.com",
                                         "plus.com"};
  EXPECT_EQ(got, want);

  int visits = 0;
  // Returning false stops the walk: the first visit gives 1 < 2 and goes on, the second gives 2 <
  // 2 and ends it with entries still unvisited.
  trie_.Foreach([&](std::string_view, const std::string&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// NewDomainSet gives a null pointer for an empty trie, not an empty set, so its callers have to
// check for null. A refused insert does not change that.
TEST(DomainTrie, EmptyGivesNoSet) {
  DomainTrie<Empty> t;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.NewDomainSet(), nullptr);
  EXPECT_EQ(t.Search("example.com"), nullptr);
  ASSERT_TRUE(t.Insert("bad..name", Empty{}));
  EXPECT_EQ(t.NewDomainSet(), nullptr);
}

}  // namespace
}  // namespace ostrel::trie
