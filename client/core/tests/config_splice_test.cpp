// The profile's entries copied into the effective configuration as they
// stand: only entries that read the same anywhere are offered, and the
// output is the emitter's except for the keys asked for.
#include <gtest/gtest.h>

#include <set>

#include "client/common/yaml.hpp"
#include "client/core/config_splice.hpp"

namespace talvane::core {
namespace {

using Json = nlohmann::ordered_json;

std::set<std::string> Keys(const std::map<std::string, std::string_view, std::less<>>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

TEST(ConfigSplice, OffersTheEntriesThatReadTheSameAnywhere) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> keys;
  } cases[] = {
      {"block and flow lines",
       "# head\nproxies:\n  - {name: \"a, b\", type: ss, password: 'it''s'}\n  - name: c # note\n"
       "    port: 1\nrules:\n- MATCH,G\n",
       {"proxies", "rules"}},
      {"text with quotes inside a word", "name: it's \"x\"\nurl: http://a:1/b#c\n", {"name", "url"}},
      {"anchor", "a: &x 1\nb: 2\n", {"b"}},
      {"alias", "a: 1\nb:\n  - *x\n", {"a"}},
      {"tag", "a: !!str 1\nb: 2\n", {"b"}},
      {"double quote over two lines", "a: \"x\n  y\"\nb: 2\n", {"b"}},
      {"single quote over two lines", "a: 'x\n  y'\nb: 2\n", {"b"}},
      {"flow over two lines", "a: [1,\n  2]\nb: {c: 1}\n", {"b"}},
      {"escaped quote closes", "a: \"x\\\"y\"\nb: \"unclosed\\\"\n", {"a"}},
      // A YAML reader runs an unclosed quote or flow on to the end of the
      // text: the lines after it are not keys of their own.
      {"double quote left open", "a: \"x\nb: 2\n", {}},
      {"single quote left open", "a: 's 1\nb: 2\n", {}},
      {"flow left open", "a: [1,\nb: 2\n", {}},
      {"quote left open under an item", "a:\n  - \"x\nrules:\n  - MATCH,G\n", {}},
      {"quote left open in the last entry", "a: 1\nb: \"x\n", {"a"}},
      {"quote left open after a tag", "a: ! \"x\nb: 2\n", {}},
      {"quote left open after an anchor", "a: &x 'y\nb: 2\n", {}},
      {"quote in an anchor's name", "a: &\"x 1\nb: 2\n", {}},
      {"anchor before a closed flow", "a: &x [1,\n  2]\nb: 2\n", {"b"}},
      // yaml-cpp also takes a "#" right after a flow sign or a quote for a
      // comment, which leaves the flow open.
      {"comment after a comma in a flow", "a: [x,#y]\nb: 1\n", {}},
      {"comment after a quote in a flow", "a: ['q'#y]\nb: 1\n", {}},
      {"hash inside a word of a flow", "a: [x, y#z]\nb: 1\n", {"a", "b"}},
      {"hash after a quote inside a word", "a:\n  x\"#y: '\nb: 1\n", {}},
      {"quote left open in a complex key", "a:\n  ? \"x\nb: 1\n", {}},
      {"quote left open after a tab", "a:\n  b:\t\"x\nc: 1\n", {}},
      {"tag before a closed quote", "a: !!str \"x\n  y\"\nb: 2\n", {"b"}},
      {"carriage return alone", "a: 1\rproxies: []\nb: 2\n", {}},
      {"carriage return alone on a line", "a: 1\n\r\nb: 2\n\r", {}},
      {"carriage returns before line feeds", "a: 1\r\nb: 2\r\n", {"a", "b"}},
      {"complex key", "a:\n  ? x\n  : y\nb: 1\n", {"b"}},
      {"document marker", "---\na: 1\n", {}},
      {"duplicate key", "a: 1\na: 2\n", {}},
      {"quoted top-level key", "\"a\": 1\nb: 2\n", {}},
      {"text before the first key", "  x: 1\na: 1\n", {}},
      {"list at the top", "- a\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(StandaloneEntries(c.text)), c.keys) << c.name;
}

TEST(ConfigSplice, EntryRunsToTheNextKeyWithItsComments) {
  const std::string text = "a: 1\n# about b\n\nb:\n- x\n  # inner\nc: 3";
  auto m = StandaloneEntries(text);
  EXPECT_EQ(m.at("a"), "a: 1\n# about b\n\n");
  EXPECT_EQ(m.at("b"), "b:\n- x\n  # inner\n");
  EXPECT_EQ(m.at("c"), "c: 3");
}

TEST(ConfigSplice, WritesTheAskedKeysAsTheProfileHasThemInTheConfigurationsOrder) {
  const std::string profile = "rules:\n  - MATCH,G  # last\nproxies:\n  - {name: a, type: direct}";
  const auto entries = StandaloneEntries(profile);
  const Json config = {{"mode", "rule"},
                       {"proxies", Json::array({{{"name", "a"}, {"type", "direct"}}})},
                       {"dns", {{"enable", false}}},
                       {"rules", Json::array({"MATCH,G"})}};
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"nothing asked", {}, Yaml::Encode(config)},
      {"both", {"rules", "proxies"},
       "mode: \"rule\"\nproxies:\n  - {name: a, type: direct}\ndns:\n  enable: false\nrules:\n  - MATCH,G  # last\n"},
      {"a key the profile lacks", {"dns"}, Yaml::Encode(config)},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSpliced(config, entries, c.keys), c.want) << c.name;
  // An entry asked for that the configuration has no key for comes last.
  Json noRules = config;
  noRules.erase("rules");
  EXPECT_EQ(EncodeSpliced(noRules, entries, {"rules"}), Yaml::Encode(noRules) + "rules:\n  - MATCH,G  # last\n");
  // Without entries it is the emitter's text.
  EXPECT_EQ(EncodeSpliced(config, {}, {"rules"}), Yaml::Encode(config));
}

}  // namespace
}  // namespace talvane::core
