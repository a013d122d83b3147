// The effective configuration builder on small profiles: what the profile
// keeps, what the patch wins, DNS, hosts, rules and provider caches.
#include <gtest/gtest.h>

#include "client/common/utils.hpp"
#include "client/core/config_builder.hpp"
#include "client/core/override_script.hpp"
#include "client/core/setup_action.hpp"

namespace talvane::core {
namespace {

// The common starting point: the patch keeps its defaults, so a test sets only the fields it is
// about. The folder and the id 7 come back in the provider cache paths, and the user agent in
// global-ua.
MakeRealProfileState State(Json raw) {
  MakeRealProfileState s;
  s.profilesPath = "/h/profiles";
  s.profileId = 7;
  s.rawConfig = std::move(raw);
  s.defaultUA = "ua/1";
  return s;
}

Rule R(const std::string& text) { return Rule::Parse(text, 1); }

// The keys are deliberately not in alphabetical order: a Json type that sorted its keys would put
// mixed-port first and fail here.
TEST(ConfigBuilder, KeepsProfileKeysInPlaceAndAppendsNewOnes) {
  Json out = MakeRealProfile(State(Json{{"mode", "global"}, {"proxies", Json::array()}, {"mixed-port", 1}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  // Stops the test before the indexing below if keys were lost.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "mode");
  EXPECT_EQ(keys[1], "proxies");
  EXPECT_EQ(keys[2], "mixed-port");
  // The default patch wins over the profile's values (global becomes rule, 1 becomes 7892), yet
  // the keys keep their places.
  EXPECT_EQ(out["mode"], "rule");
  EXPECT_EQ(out["mixed-port"], 7892);
  EXPECT_EQ(out["external-controller"], "");
  EXPECT_EQ(out["secret"], "");
  EXPECT_EQ(out["profile"]["store-selected"], false);
  EXPECT_EQ(out["global-ua"], "ua/1");
  // rules is there even when nothing supplied any.
  EXPECT_EQ(out["rules"], Json::array());
}

TEST(ConfigBuilder, DnsIsReplacedUnlessTheProfileEnablesItAndNoOverride) {
  Json ownDns = {{"enable", true}, {"nameserver-policy", {{"a.b", "1.1.1.1"}}}, {"direct-nameserver", {"9.9.9.9"}}};
  // The last row pins that enable must be the boolean true; the text "true" counts as not enabled,
  // so the section is replaced.
  struct Case {
    const char* name;
    Json raw;
    bool overrideDns;
    bool keepsProfile;
  } cases[] = {
      {"no dns section", Json::object(), false, false},
      {"enabled, no override", Json{{"dns", ownDns}}, false, true},
      {"enabled, override", Json{{"dns", ownDns}}, true, false},
      {"enable is a text", Json{{"dns", {{"enable", "true"}}}}, false, false},
  };
  for (const auto& k : cases) {
    MakeRealProfileState s = State(k.raw);
    s.overrideDns = k.overrideDns;
    Json out = MakeRealProfile(s);
    if (k.keepsProfile) {
      // Equality with the whole section shows that nothing of the patch was merged into it.
      EXPECT_EQ(out["dns"], ownDns) << k.name;
    } else {
      EXPECT_EQ(out["dns"]["listen"], s.realPatchConfig.dns.listen) << k.name;
      // The profile's own policy names only a.b, so a geosite:cn entry can only come from the
      // replacement.
      EXPECT_TRUE(out["dns"]["nameserver-policy"]["geosite:cn"].is_string()) << k.name;
    }
  }
  // The profile's direct name servers survive an override with none of its own.
  MakeRealProfileState s = State(Json{{"dns", ownDns}});
  s.overrideDns = true;
  EXPECT_EQ(MakeRealProfile(s)["dns"]["direct-nameserver"], Json({"9.9.9.9"}));
}

TEST(ConfigBuilder, HostsSplitOnlyWhenSeveral) {
  MakeRealProfileState s = State(Json{{"hosts", {{"keep.me", "5.5.5.5"}}}});
  // The second value is cut at the comma and the semicolon, with the blank trimmed and no empty
  // entry left by the trailing separator. A single address stays a text instead of becoming a list
  // of one.
  s.realPatchConfig.hosts = StringMap{{"one", "1.2.3.4"}, {"two", "1.2.3.4, 5.6.7.8;"}};
  Json out = MakeRealProfile(s);
  EXPECT_EQ(out["hosts"]["one"], "1.2.3.4");
  EXPECT_EQ(out["hosts"]["two"], Json({"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(out["hosts"]["keep.me"], "5.5.5.5");
}

TEST(ConfigBuilder, AddedAndCustomRules) {
  const Json base = Json{{"rules", {"DOMAIN,a.com,DIRECT", "MATCH,Final"}}};
  // Added rules go in front of the profile's. An added rule whose target is MATCH, in either case,
  // takes the target of the profile's MATCH rule: with "MATCH,Final" at the end,
  // "DOMAIN,x.com,match" becomes "DOMAIN,x.com,Final". Custom rules replace both the added ones
  // and the profile's.
  struct Case {
    const char* name;
    std::vector<Rule> added, custom;
    Json rawRules;
    Json want;
  } cases[] = {
      {"match added takes the final target", {R("DOMAIN,x.com,match")}, {}, base["rules"],
       {"DOMAIN,x.com,Final", "DOMAIN,a.com,DIRECT", "MATCH,Final"}},
      {"no final rule keeps the target", {R("DOMAIN,x.com,MATCH")}, {}, Json{"DOMAIN,a.com,DIRECT"},
       {"DOMAIN,x.com,MATCH", "DOMAIN,a.com,DIRECT"}},
      {"custom drops everything else", {R("DOMAIN,x.com,DIRECT")}, {R("DOMAIN,y.com,DIRECT")}, base["rules"],
       {"DOMAIN,y.com,DIRECT"}},
      {"nothing added", {}, {}, base["rules"], base["rules"]},
  };
  for (const auto& k : cases) {
    MakeRealProfileState s = State(Json{{"rules", k.rawRules}});
    s.addedRules = k.added;
    s.rules = k.custom;
    EXPECT_EQ(MakeRealProfile(s)["rules"], k.want) << k.name;
  }
}

TEST(ConfigBuilder, HttpProviderCachesMoveUnderTheProfile) {
  // Only an http provider with an address is moved: "./mine" is overwritten, and r gets a path
  // although it had none. Without an address there is nothing to hash, so noUrl keeps its path.
  Json raw = {{"proxy-providers",
               {{"p", {{"type", "http"}, {"url", "http://u/x"}, {"path", "./mine"}}},
                {"noUrl", {{"type", "http"}, {"path", "./kept"}}},
                {"file", {{"type", "file"}, {"path", "./f"}}}}},
              {"rule-providers", {{"r", {{"type", "http"}, {"url", "http://u/r"}}}}}};
  Json out = MakeRealProfile(State(raw));
  // The file name is the MD5 of the address, so it changes with the address and not with the
  // provider's name.
  EXPECT_EQ(out["proxy-providers"]["p"]["path"], "/h/profiles/providers/7/proxies/" + utils::ToMd5("http://u/x"));
  EXPECT_EQ(out["proxy-providers"]["noUrl"]["path"], "./kept");
  EXPECT_EQ(out["proxy-providers"]["file"]["path"], "./f");
  EXPECT_EQ(out["rule-providers"]["r"]["path"], "/h/profiles/providers/7/rules/" + utils::ToMd5("http://u/r"));
}

TEST(ConfigBuilder, SnifferPortsBecomeTexts) {
  // The number 443 turns into "443", while the range is a text already and passes unchanged.
  Json out = MakeRealProfile(State(Json{{"sniffer", {{"sniff", {{"TLS", {{"ports", {443, "8000-9000"}}}}}}}}}));
  EXPECT_EQ(out["sniffer"]["sniff"]["TLS"]["ports"], Json({"443", "8000-9000"}));
}

// A bare MATCH has no target for the added rule to take. The build throws instead of returning a
// configuration with that rule missing or half filled.
TEST(ConfigBuilder, AnUnreadableProfileRuleFailsTheWhole) {
  MakeRealProfileState s = State(Json{{"rules", {"MATCH"}}});
  s.addedRules = {R("DOMAIN,x,MATCH")};
  EXPECT_ANY_THROW(MakeRealProfile(s));
}

TEST(LandingProxy, ChainsEveryProxyAndFillsGlobal) {
  Json cfg = {{"proxies", {{{"name", "n1"}}, {{"name", "n2"}}}},
              {"proxy-groups", {{{"name", "G"}, {"proxies", {"n1", "DIRECT"}}}}}};
  // The port is not a whole number, so the chained proxies fall back to 1080.
  Json pref = {{"activeId", 3}, {"items", {{{"id", 3}, {"ip", "10.1.1.1"}, {"port", "8080.9"}}}}};
  Json out = SetupAction::InjectLandingProxy(cfg, pref.dump());
  // Two originals and two chained copies. The originals have to stay, since each copy reaches its
  // own through dialer-proxy by name.
  ASSERT_EQ(out["proxies"].size(), 4u);
  EXPECT_EQ(out["proxies"][2]["name"], "n1 → 落地代理");
  EXPECT_EQ(out["proxies"][2]["dialer-proxy"], "n1");
  EXPECT_EQ(out["proxies"][2]["type"], "socks5");
  EXPECT_EQ(out["proxies"][2]["port"], 1080);
  // Group members are swapped for their chained copies in place; DIRECT names no entry of proxies
  // and is left alone.
  EXPECT_EQ(out["proxy-groups"][0]["proxies"], Json({"n1 → 落地代理", "DIRECT"}));
  // The input has no GLOBAL group, so one is appended that lists the chained copies, then DIRECT.
  EXPECT_EQ(out["proxy-groups"][1]["name"], "GLOBAL");
  EXPECT_EQ(out["proxy-groups"][1]["proxies"], Json({"n1 → 落地代理", "n2 → 落地代理", "DIRECT"}));
  // No active item, or one without an address: unchanged.
  EXPECT_EQ(SetupAction::InjectLandingProxy(cfg, R"({"activeId":"9","items":[{"id":"1","ip":"x"}]})"), cfg);
  // Here the ids match but the item has no ip. The result equals the input, so no GLOBAL group is
  // added either.
  EXPECT_EQ(SetupAction::InjectLandingProxy(cfg, R"({"activeId":"1","items":[{"id":"1"}]})"), cfg);
}

// Matching ignores case and looks for a phrase within the reply, whatever the path. A complaint
// about the contents, such as a group without a name, is not silent.
TEST(SetupReply, ConfigurationFileErrorsAreLoggedOnly) {
  EXPECT_TRUE(SetupAction::IsSilentConfigError("Configuration file /x IS EMPTY"));
  EXPECT_TRUE(SetupAction::IsSilentConfigError("stat /h/config.yaml: no such file or directory"));
  EXPECT_FALSE(SetupAction::IsSilentConfigError("proxy group[0]: missing name"));
}

TEST(OverrideScript, ResultsAndFailures) {
  Json cfg = {{"mode", "rule"}};
  Json same = EvaluateOverride("function main(c) { return c; }", cfg);
  // Even a script that returns its argument untouched yields an added empty proxy-providers
  // object.
  EXPECT_EQ(same, (Json{{"mode", "rule"}, {"proxy-providers", Json::object()}}));
  EXPECT_THROW(EvaluateOverride("function other(c) { return c; }", cfg), ScriptError);
  EXPECT_THROW(EvaluateOverride("function main(c) { return 5; }", cfg), ScriptError);
  // An array is refused even when it holds a valid configuration; main has to return an object.
  EXPECT_THROW(EvaluateOverride("function main(c) { return [c]; }", cfg), ScriptError);
  try {
    // The loop never ends by itself, so the call returns only because the limit interrupts the
    // script; the message has to name that limit.
    EvaluateOverride("function main(c) { while (true) {} }", cfg, std::chrono::milliseconds(100));
    FAIL();
  } catch (const ScriptError& e) {
    EXPECT_NE(std::string(e.what()).find("limit of 100 ms"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace talvane::core
