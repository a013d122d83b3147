// A configuration read with the entries of the profile it was built from:
// whatever it takes from them, it must read exactly as the whole read does,
// errors included.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/host/config_reuse.hpp"

namespace talvane::core {
namespace {

namespace config = ostrel::config;

// The reference reading that both tests compare against. A failed read becomes "error: " plus its
// text and a good one the dumped JSON, so one string comparison covers values and error messages
// alike. The tests build their own result in the same form.
std::string Whole(const std::string& text) {
  config::RawConfig raw;
  if (ostrel::Error e = config::UnmarshalRawConfig(text, raw)) return "error: " + e.Text();
  return config::MarshalRawConfig(raw).dump();
}

// One proxy in flow style and one in block style. The text ends with a newline, so another entry
// can be appended directly.
const std::string kProxies =
    "proxies:\n"
    "  - {name: \"a 1\", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: 0123}\n"
    "  - name: b\n"
    "    type: socks5\n"
    "    server: 127.0.0.1\n"
    "    port: 0x10\n";
// The list's dash stands in the same column as the key, so an unindented line here does not begin
// a new entry.
const std::string kGroups = "proxy-groups:\n- name: G\n  type: select\n  proxies: [a 1, b]\n";
// No newline at the end: a case that appends text must start it with "\n". With "\n  -
// DOMAIN,y,G\n" the addition lengthens this same list, so rules no longer equals the profile's
// entry while proxies and proxy-groups still do.
const std::string kRules = "rules:\n  - DOMAIN-SUFFIX,x.example,G  # a comment\n\n  - MATCH,G";

std::set<std::string> AloneKeys(const ReadEntries& entries) {
  std::set<std::string> out;
  for (const auto& e : entries)
    if (e.standsAlone) out.insert(e.key);
  return out;
}

// Each text is either split into entries or refused. When split, decoding the entries must give
// what Whole gives, even where some cannot stand alone: in the merge key case x holds the anchor
// and proxies uses it, so neither is in alone, yet the two decoded together must still match.
TEST(ConfigReuse, ByEntriesReadsAsTheWholeReadOrNotAtAll) {
  struct Case {
    const char* name;
    std::string text;
    bool byEntries;
    std::set<std::string> alone;  // the entries that may go into another text
  } cases[] = {
      {"plain map", "mixed-port: 7\n" + kProxies + kGroups + kRules, true,
       {"mixed-port", "proxies", "proxy-groups", "rules"}},
      {"comments before and between", "# head\n\nmode: global\n# between\n" + kRules, true, {"mode", "rules"}},
      {"list at the top's indent", kGroups + "rules:\n- MATCH,G\n", true, {"proxy-groups", "rules"}},
      {"alias of an anchor in another entry", "x: &p {name: a, type: direct}\nproxies:\n  - *p\nmode: rule\n", true,
       {"mode"}},
      {"merge key", "x: &d {type: direct}\nproxies:\n  - {<<: *d, name: a}\n", true, {}},
      {"tag", "mode: !!str rule\nipv6: true\n", true, {"ipv6"}},
      // The client splits profiles by the same reading: a "#" right after
      // a comma or a quote may start a comment for yaml-cpp, so such a line
      // is not trusted to read the same elsewhere.
      {"hash right after a comma", "mode: rule,#x\nipv6: true\n", true, {"ipv6"}},
      {"hash right after a quote in a word", "mode: ru'#le\nipv6: true\n", true, {"ipv6"}},
      {"hash after a tab starts a comment", "mode: rule\t# the default\nipv6: true\n", true, {"mode", "ipv6"}},
      {"quote left open at the end", "mode: rule\nrules:\n  - \"MATCH,G\n", true, {"mode"}},
      {"quote over two lines, continued deeper", "mode: \"ru\n  le\"\nrules: []\n", true, {"rules"}},
      {"flow over two lines", "rules: [a,\n  b]\nmode: rule\n", true, {"mode"}},
      {"quote over two lines at the top's indent", "mode: \"ru\nle\"\nrules: []\n", false, {}},
      {"document marker", "---\nmode: rule\n", false, {}},
      {"duplicate key", "mode: rule\nmode: global\n", false, {}},
      {"indented text before the first key", "  a: 1\nmode: rule\n", false, {}},
      {"quoted key", "\"mode\": rule\n", false, {}},
      {"a list at the top", "- a\n- b\n", false, {}},
  };
  for (const auto& c : cases) {
    auto entries = ReadByEntries(c.text);
    ASSERT_EQ(entries.has_value(), c.byEntries) << c.name;
    // Refused texts end here, so the empty alone set in their rows is not compared with anything.
    if (!entries) continue;
    EXPECT_EQ(AloneKeys(*entries), c.alone) << c.name;
    config::RawConfig raw;
    ostrel::Error e = DecodeEntries(*entries, raw);
    const std::string got = e ? "error: " + e.Text() : config::MarshalRawConfig(raw).dump();
    EXPECT_EQ(got, Whole(c.text)) << c.name;
    // The entries survive the decode for a later read.
    config::RawConfig again;
    (void)DecodeEntries(*entries, again);
    // This runs after a failed decode too: both attempts must then leave the same content behind.
    EXPECT_EQ(config::MarshalRawConfig(again).dump(), config::MarshalRawConfig(raw).dump()) << c.name;
  }
}

// UnmarshalReusing empties the known entries when it takes from them and leaves them when it reads
// the text whole, so known->empty() tells which path ran. The result must equal Whole on either
// path.
TEST(ConfigReuse, ConfigurationTakesTheRepeatedEntriesAndReadsAsTheWholeRead) {
  // The small values differ from those in the cases, so one carried over wrongly would show. The
  // first case has no mode at all, and the profile's "global" must not appear in its result.
  const std::string profile = "mixed-port: 1\nmode: global\n" + kProxies + kGroups + kRules;
  // Here proxies depends on the anchor in x. The last case repeats proxies without x, so its alias
  // names nothing, and reusing the decoded list would hide that.
  const std::string anchored = "x: &p {name: a, type: direct}\nproxies:\n  - *p\n" + kRules;
  struct Case {
    const char* name;
    // Refers to one of the two strings above, which outlive the array.
    const std::string& profile;
    std::string text;
    bool takes;  // whether any entry came from the profile's
  } cases[] = {
      {"large entries repeated, the others changed", profile,
       "mixed-port: 7890\nallow-lan: true\n" + kProxies + kGroups + kRules + "\nlog-level: \"silent\"\n", true},
      {"repeated in another order", profile, kRules + "\n" + kGroups + "mode: rule\n" + kProxies, true},
      {"one rule more", profile, "mixed-port: 2\n" + kProxies + kGroups + kRules + "\n  - DOMAIN,y,G\n", true},
      {"nothing repeated", profile, "mixed-port: 3\nrules:\n  - MATCH,DIRECT\n", false},
      {"not a plain map", profile, "---\n" + kProxies, false},
      {"a fresh entry with an alias", profile, kProxies + "x: &a 1\ny: *a\n", true},
      {"a fresh entry left open at the end", profile, kProxies + "mode: \"rule\n", false},
      {"a fresh entry left open before a repeated one", profile, "mode: \"rule\n" + kProxies, false},
      {"a fresh entry of the wrong type", profile, kProxies + "mixed-port: [1]\n", true},
      {"a port out of range", profile, kProxies + "mixed-port: 70000\n", true},
      {"duplicate key", profile, kProxies + "mode: rule\nmode: global\n", false},
      {"an entry with an alias repeated", anchored, "proxies:\n  - *p\n" + kRules, false},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, because a reuse empties the entries.
    auto known = ReadByEntries(c.profile);
    ASSERT_TRUE(known) << c.name;
    config::RawConfig raw;
    ostrel::Error e = UnmarshalReusing(c.text, *known, raw);
    const std::string got = e ? "error: " + e.Text() : config::MarshalRawConfig(raw).dump();
    EXPECT_EQ(got, Whole(c.text)) << c.name;
    // Taking entries does not imply success: with mixed-port 70000 the repeated proxies are still
    // expected to be taken, while the outcome must match Whole's.
    if (c.takes) {
      EXPECT_TRUE(known->empty()) << c.name << ": the entries were taken";
    } else {
      EXPECT_FALSE(known->empty()) << c.name << ": read whole";
    }
  }
}

}  // namespace
}  // namespace talvane::core
