/*
 * Checks that what Yaml::Encode writes is read back as the same JSON values. Most tests encode a
 * document, load it with yaml-cpp and map its scalars through YamlAsCoreReads, then compare with
 * the input. The shape test also pins the exact text. When a core binary is configured, a last
 * test hands the encoded file to the running core over a pipe and compares the core's own reading.
 */
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>

#include "client/common/record.hpp"
#include "client/common/tests/yaml_as_core_reads.hpp"
#include "client/common/yaml.hpp"
#include "core/host/tests/pipe_client.hpp"

namespace talvane {
namespace {

// Keeps the difference between quoted and plain scalars, so a number written with quotes comes
// back as a text and fails the comparison.
Json Reread(const std::string& yaml) { return testing::YamlAsCoreReads(YAML::Load(yaml)); }

// The end of a multi-line text picks its block mark: one closing break gives |, none gives |-, and
// more than one gives |+. Keys that could read as another type, such as true, 7890 or n, are
// quoted, while mixed-port stays plain. Entries keep their insertion order.
TEST(Yaml, ExactTextsForEachShape) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json{{"a", "x\"y\\z"}, {"b", ""}}, "a: \"x\\\"y\\\\z\"\nb: \"\"\n"},
      {Json{{"i", 1}, {"f", 1.5}, {"t", true}, {"z", nullptr}}, "i: 1\nf: 1.5\nt: true\nz: null\n"},
      {Json{{"l", Json::array()}, {"m", Json::object()}}, "l: []\nm: {}\n"},
      {Json{{"l", {1, "a"}}}, "l:\n  - 1\n  - \"a\"\n"},
      {Json{{"m", {{"k", 1}, {"j", {{"i", 2}}}}}}, "m:\n  k: 1\n  j:\n    i: 2\n"},
      {Json{{"l", {Json{{"a", 1}, {"b", 2}}, Json::array({1, 2})}}}, "l:\n  - a: 1\n    b: 2\n  - - 1\n    - 2\n"},
      {Json{{"s", "one\ntwo\n"}}, "s: |\n  one\n  two\n"},
      {Json{{"s", "one\ntwo"}}, "s: |-\n  one\n  two\n"},
      {Json{{"s", "one\n\nthree\n\n"}}, "s: |+\n  one\n\n  three\n\n"},
      {Json{{"*.example.com", "1"}, {"true", 1}, {"7890", 2}, {"a b", 3}, {"mixed-port", 4}, {"n", 5}},
       "\"*.example.com\": \"1\"\n\"true\": 1\n\"7890\": 2\n\"a b\": 3\nmixed-port: 4\n\"n\": 5\n"},
      {Json::object(), "{}\n"},
      {Json::array({"x"}), "- \"x\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Yaml::Encode(c.in), c.want) << c.in.dump();
    EXPECT_EQ(Reread(Yaml::Encode(c.in)), c.in) << c.in.dump();
  }
}

TEST(Yaml, AwkwardTextsReReadUnchanged) {
  // Texts a literal block cannot carry exactly go double-quoted with escapes.
  const char* texts[] = {"  leading\nblank", "tab\there", "cr\r\nlf", "bell\x07", "line\n   \nspaces",
                         "\nstarts with a break", "ends with spaces  \nx", "yes", "no", "null", "0x1F", "1e3",
                         "~", "- dash", "# hash", "key: value", "节点 香港 01", "'single'", "trailing\\"};
  for (const char* t : texts) {
    // The same text sits as a map value, as a list item and deep inside nested lists and maps,
    // because the indentation around it differs in each place.
    Json doc{{"v", t}, {"l", Json::array({t})}, {"m", Json{{"k", Json::array({Json{{"x", t}}})}}}};
    // A lost quote shows up here: a plain 1e3 would come back as the number 1000 and a plain ~ as
    // null.
    EXPECT_EQ(Reread(Yaml::Encode(doc)), doc) << Yaml::Encode(doc);
  }
}

TEST(Yaml, KeysPastTheImplicitKeyLimitReReadUnchanged) {
  // A name-server policy may join many domains in one key; a reader takes
  // no implicit key past 1024 characters.
  std::string joined;
  while (joined.size() < 1500) joined += "+.example" + std::to_string(joined.size()) + ".com,";
  // The first two keys stay below 1024 characters and the next two go past it. The mixed key has
  // 600 + 3 + 600 = 1203 characters, and its colon and hash would end a plain key early.
  const std::string keys[] = {std::string(1000, 'k'), std::string(1001, 'k'), std::string(2000, 'k'), joined,
                              std::string(600, 'x') + ": #" + std::string(600, 'y'), [] {
                                // Each round adds two characters but six bytes, so the loop ends
                                // at 1104 bytes and only 368 characters: past 1024 by bytes, below
                                // it by characters.
                                std::string s;
                                while (s.size() < 1100) s += "节点";
                                return s;
                              }()};
  for (const std::string& k : keys) {
    // The long key stands at the top level, inside a nested map and first in a list item. The
    // neighbours around it show whether the structure after it survives.
    Json doc{{"a", 1},
             {k, "v"},
             {"nested", Json{{k, Json::array({1, 2})}}},
             {"list", Json::array({Json{{k, Json{{"x", k}}}, {"after", true}}})}};
    EXPECT_EQ(Reread(Yaml::Encode(doc)), doc) << k.size();
  }
}

// Builds a configuration with the given number of proxies, in which both groups list every proxy
// by name.
Json SampleConfig(int proxies) {
  Json cfg{{"mixed-port", 7890},
           {"allow-lan", false},
           {"mode", "rule"},
           {"log-level", "info"},
           {"ipv6", true},
           {"external-controller", ""},
           {"hosts", Json{{"*.example.com", "127.0.0.1"}, {"router.lan", "192.168.1.1"}}},
           {"dns",
            Json{{"enable", true},
                 {"listen", "127.0.0.1:0"},
                 {"enhanced-mode", "fake-ip"},
                 {"fake-ip-range", "198.18.0.1/16"},
                 {"nameserver", Json::array({"223.5.5.5", "https://dns.example/dns-query"})},
                 {"fallback", Json::array()},
                 {"nameserver-policy", Json{{"+.lan", "system"}}}}}};
  Json list = Json::array();
  Json names = Json::array();
  for (int i = 0; i < proxies; ++i) {
    // The name mixes non-ASCII text, quotes and spaces, so it needs escaping both in the proxy
    // entry and in the group lists.
    std::string name = "香港 \"HK\" " + std::to_string(i);
    names.push_back(name);
    // The remainder keeps the port between 10000 and 59999 however many proxies are asked for.
    list.push_back(Json{{"name", name},
                        {"type", "ss"},
                        {"server", "127.0.0.1"},
                        {"port", 10000 + i % 50000},
                        {"cipher", "aes-128-gcm"},
                        {"password", "p@ss:word#" + std::to_string(i)},
                        {"udp", true},
                        {"plugin-opts", Json{{"mode", "websocket"}, {"headers", Json{{"Host", "a.example"}}}}}});
  }
  cfg["proxies"] = list;
  cfg["proxy-groups"] = Json::array(
      {Json{{"name", "Proxy"}, {"type", "select"}, {"proxies", names}},
       Json{{"name", "Auto"}, {"type", "url-test"}, {"url", "http://127.0.0.1/generate_204"}, {"interval", 300},
            {"proxies", names}}});
  // The rules refer to the groups by name, so renaming Proxy or Auto above means changing these
  // texts too.
  cfg["rules"] = Json::array({"DOMAIN-SUFFIX,example.com,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,Auto"});
  return cfg;
}

TEST(Yaml, ConfigurationReReadsEqual) {
  Json cfg = SampleConfig(20);
  EXPECT_EQ(Reread(Yaml::Encode(cfg)), cfg);
}

#ifdef TALVANE_CORE_BINARY
TEST(Yaml, TheCoreAcceptsTheEncodedConfiguration) {
  // The pipe exists before the core is started, and the core's connection is accepted before the
  // first call. These steps are asserts because the calls below need the connection.
  host_test::PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(TALVANE_CORE_BINARY));
  ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
  ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);

  Json cfg = SampleConfig(20);
  pipe.dir().Write("profiles/encoded.yaml", Yaml::Encode(cfg));
  // An empty answer means the configuration was accepted; the broken file at the end must give a
  // non-empty text instead.
  EXPECT_EQ(pipe.Call("validateConfig", pipe.dir().Join("profiles/encoded.yaml")), "");

  // The core's own reading holds the same values.
  Json back = pipe.Call("getConfig", pipe.dir().Join("profiles/encoded.yaml"));
  // The dump is cut to 300 characters so that a failure does not print the whole configuration.
  ASSERT_TRUE(back.is_object()) << back.dump().substr(0, 300);
  EXPECT_EQ(back["mixed-port"], 7890);
  EXPECT_EQ(back["dns"]["nameserver"], cfg["dns"]["nameserver"]);
  EXPECT_EQ(back["hosts"], cfg["hosts"]);
  EXPECT_EQ(back["rule"], cfg["rules"]);  // the core writes its JSON key singular
  // An assert, since the loop uses one index for both lists.
  ASSERT_EQ(back["proxies"].size(), cfg["proxies"].size());
  for (size_t i = 0; i < cfg["proxies"].size(); ++i) {
    EXPECT_EQ(back["proxies"][i]["name"], cfg["proxies"][i]["name"]);
    EXPECT_EQ(back["proxies"][i]["password"], cfg["proxies"][i]["password"]);
  }
  EXPECT_EQ(back["proxy-groups"][1]["proxies"], cfg["proxy-groups"][1]["proxies"]);

  // The core does look at the text: a value of the wrong kind is reported.
  cfg["mixed-port"] = "not a port";
  pipe.dir().Write("profiles/broken.yaml", Yaml::Encode(cfg));
  Json r = pipe.Call("validateConfig", pipe.dir().Join("profiles/broken.yaml"));
  // Checked first because get throws when the answer is not a string.
  ASSERT_TRUE(r.is_string());
  EXPECT_NE(r.get<std::string>(), "");
}
#endif

}  // namespace
}  // namespace talvane
