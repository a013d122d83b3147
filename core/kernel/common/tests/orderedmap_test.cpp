/*
 * Checks a string-keyed map that remembers insertion order, and its reading and writing as YAML
 * and JSON. Setting a key again replaces the value but keeps its place, whether done directly or
 * by a reader. Both readers add to what the map already holds and keep the pairs read before a
 * failure. Writing tells a map that was never filled, which gives null, from one that was read
 * from an empty document, which gives an empty mapping.
 */
#include "core/kernel/common/orderedmap/orderedmap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/common/orderedmap/json.hpp"
#include "core/kernel/common/orderedmap/yaml.hpp"

namespace ostrel::orderedmap {
namespace {

using Json = nlohmann::ordered_json;

// Follows the entries from the oldest until Next gives null; an empty map has a null Oldest and
// yields an empty list.
template <class V>
std::vector<std::string> Keys(const OrderedMap<V>& m) {
  std::vector<std::string> out;
  for (auto* p = m.Oldest(); p; p = p->Next()) out.push_back(p->Key);
  return out;
}

TEST(OrderedMap, SetKeepsFirstPositionAndReturnsOldValue) {
  OrderedMap<int> m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.Get("x"), nullptr);
  EXPECT_EQ(m.Set("b", 1), std::nullopt);
  EXPECT_EQ(m.Set("a", 2), std::nullopt);
  // Set returns the value it replaced, or nothing for a new key. Here b goes from 1 to 3 and stays
  // ahead of a.
  EXPECT_EQ(m.Set("b", 3), 1);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  ASSERT_NE(m.Get("b"), nullptr);
  EXPECT_EQ(*m.Get("b"), 3);
  EXPECT_EQ(m.Len(), 2u);

  OrderedMap<int> copy = m;
  // The copy has entries of its own, so the added key must not show up in m.
  copy.Set("c", 4);
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.Len(), 2u);
}

TEST(OrderedMap, KeyNotFoundErrorText) {
  Error e = KeyNotFoundError{"dns"};
  EXPECT_EQ(e.Text(), "missing key: dns");
}

TEST(OrderedMapYaml, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  OrderedMap<YAML::Node> m;
  // Same outcome as calling Set for b, a and b in turn.
  ASSERT_FALSE(m.SetFromYAML(YAML::Load("b: 1\na: 2\nb: 3\n")));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.Get("b")->as<int>(), 3);
  EXPECT_EQ(m.Len(), 2u);
}

TEST(OrderedMapYaml, NestedValuesAndTypedValues) {
  OrderedMap<YAML::Node> m;
  // A colon with no space after it does not end a YAML key, so "geosite:cn" is read whole.
  ASSERT_FALSE(m.SetFromYAML(YAML::Load("'+.google.com': [1.1.1.1, 8.8.8.8]\ngeosite:cn: 114.114.114.114\n")));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"+.google.com", "geosite:cn"}));
  EXPECT_TRUE(m.Get("+.google.com")->IsSequence());

  OrderedMap<int> ints;
  // "x" does not convert to int, so reading stops at b, and c is not reached although it is valid.
  Error err = ints.SetFromYAML(YAML::Load("a: 1\nb: x\nc: 3\n"));
  EXPECT_TRUE(err);
  // The pairs read before the failure stay.
  EXPECT_EQ(Keys(ints), (std::vector<std::string>{"a"}));
}

TEST(OrderedMapYaml, NotAMappingNamesTheKind) {
  struct Case {
    const char* doc;
    const char* text;
  };
  // The number at the end differs with the kind of document: 8 for a scalar, 2 for a sequence.
  for (const Case& c : {Case{"hello", "pipeline must contain YAML mapping, has 8"},
                        Case{"[1, 2]", "pipeline must contain YAML mapping, has 2"}}) {
    OrderedMap<YAML::Node> m;
    EXPECT_EQ(m.SetFromYAML(YAML::Load(c.doc)).Text(), c.text) << c.doc;
  }
}

TEST(OrderedMapYaml, WritesInsertionOrderEmptyAndNull) {
  OrderedMap<int> m;
  auto [n, err] = m.AsYAML();
  ASSERT_FALSE(err);
  EXPECT_TRUE(n.IsNull());

  m.Set("z", 1);
  m.Set("a", 2);
  m.Set("m", 3);
  auto [filled, ferr] = m.AsYAML();
  ASSERT_FALSE(ferr);
  YAML::Emitter out;
  out << filled;
  EXPECT_EQ(std::string(out.c_str()), "z: 1\na: 2\nm: 3");

  OrderedMap<int> empty;
  // Reading an empty mapping is enough to change the output from null to an empty map, though the
  // length is zero in both cases.
  ASSERT_FALSE(empty.SetFromYAML(YAML::Load("{}")));
  auto [none, nerr] = empty.AsYAML();
  ASSERT_FALSE(nerr);
  EXPECT_TRUE(none.IsMap());
  EXPECT_EQ(none.size(), 0u);

  // Through yaml-cpp's own conversion.
  OrderedMap<int> back = YAML::Load("x: 1\nc: 2").as<OrderedMap<int>>();
  EXPECT_EQ(Keys(back), (std::vector<std::string>{"x", "c"}));
}

TEST(OrderedMapJson, ReadsInOrderWithRealNumbers) {
  OrderedMap<Json> m;
  // The text after the closing brace is left alone and is no error. The repeated b ends as 2 in
  // first place.
  ASSERT_FALSE(m.SetFromJSON(R"({"b": 1, "a": {"y": [1, "t", null]}, "b": 2} trailing)"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  // nlohmann's own parser would make 1 an integer; this reader turns numbers into floating point,
  // also inside nested values.
  EXPECT_TRUE(m.Get("b")->is_number_float());
  EXPECT_EQ(m.Get("b")->get<double>(), 2.0);
  EXPECT_TRUE((*m.Get("a"))["y"][0].is_number_float());
  EXPECT_EQ((*m.Get("a"))["y"][1], "t");
}

TEST(OrderedMapJson, ReadErrors) {
  struct Case {
    const char* in;
    const char* text;  // empty: the reader's own error
    bool eof;
  };
  // Text that stops too early, even empty text, must be recognisable as an unexpected end. In the
  // last row the colon is missing but more text follows, so it is a plain syntax error.
  for (const Case& c : {Case{"[1]", "expect JSON object open with '{'", false},
                        Case{"null", "expect JSON object open with '{'", false},
                        Case{"3", "expect JSON object open with '{'", false},
                        Case{R"({"a": 1)", "", true},
                        Case{R"({"a": 1, )", "", true},
                        Case{"", "", true},
                        Case{R"({"a" 1})", "", false}}) {
    OrderedMap<Json> m;
    Error err = m.SetFromJSON(c.in);
    ASSERT_TRUE(err) << c.in;
    // Where no text is given, only the presence of an error and its end-of-input flag are checked.
    if (*c.text) {
      EXPECT_EQ(err.Text(), c.text) << c.in;
    }
    EXPECT_EQ(err.Is(errors::UnexpectedEOF()), c.eof) << c.in << ": " << err.Text();
  }
  // A failed read keeps the pairs set before the failure.
  OrderedMap<Json> m;
  // The broken literal belongs to b, by which time a is already stored.
  EXPECT_TRUE(m.SetFromJSON(R"({"a": 1, "b": tru})"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"a"}));
}

TEST(OrderedMapJson, ReadingIntoFilledMapKeepsPlacesAndOtherKeys) {
  OrderedMap<Json> m;
  m.Set("x", "old");
  m.Set("y", true);
  // z comes first in the document but is new, so it goes to the end; x keeps its place and takes
  // the new value.
  ASSERT_FALSE(m.SetFromJSON(R"({"z": 1, "x": "new"})"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(*m.Get("x"), "new");

  OrderedMap<YAML::Node> y;
  y.Set("x", YAML::Node("old"));
  y.Set("y", YAML::Node(true));
  ASSERT_FALSE(y.SetFromYAML(YAML::Load("z: 1\nx: new")));
  EXPECT_EQ(Keys(y), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(y.Get("x")->as<std::string>(), "new");
}

TEST(OrderedMapJson, WritesInsertionOrderWithGoLayout) {
  OrderedMap<Json> m;
  auto [out, err] = m.AsJSON();
  ASSERT_FALSE(err);
  EXPECT_EQ(out, "null");

  ASSERT_FALSE(m.SetFromJSON("{}"));
  auto [emptyText, eerr] = m.AsJSON();
  ASSERT_FALSE(eerr);
  EXPECT_EQ(emptyText, "{}");

  m.Set("z", 1.0);
  m.Set("a", "<x&y>");
  m.Set("m", Json::parse(R"({"q": 1e-7, "b": [true, null, 2.5]})"));
  auto [text, terr] = m.AsJSON();
  ASSERT_FALSE(terr);
  EXPECT_EQ(text, "{\"z\"\n:1\n,\"a\"\n:\"\\u003cx\\u0026y\\u003e\"\n,\"m\"\n:{\"b\":[true,null,2.5],\"q\":1e-7}\n}");
  // An enclosing document that compacts it sees plain JSON.
  EXPECT_EQ(Json::parse(text).dump(), R"({"z":1,"a":"<x&y>","m":{"b":[true,null,2.5],"q":1e-07}})");

  // NaN has no JSON form, so one such value fails the write.
  m.Set("bad", std::nan(""));
  EXPECT_EQ(m.AsJSON().err().Text(), "json: unsupported value: NaN");
}

TEST(OrderedMapJson, NestedInNlohmannDocuments) {
  OrderedMap<Json> m;
  m.Set("z", 1);
  m.Set("a", 2);
  // The document is an ordered_json; nlohmann's default type sorts keys and would hide a lost
  // order.
  Json doc = {{"policy", m}};
  EXPECT_EQ(doc.dump(), R"({"policy":{"z":1,"a":2}})");
  auto back = doc["policy"].get<OrderedMap<Json>>();
  EXPECT_EQ(Keys(back), (std::vector<std::string>{"z", "a"}));
}

}  // namespace
}  // namespace ostrel::orderedmap
