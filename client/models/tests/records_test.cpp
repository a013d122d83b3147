/*
 * Pins the JSON form of the stored records and the operations on them. A first group checks that
 * an empty object reads as the defaults and that written text survives another round trip. Later
 * tests fix which bad values are tolerated, which replace a whole block by its defaults and which
 * raise ReadError, and then what equality and hashing take into account. The rest covers rule
 * texts, list updates, subscription headers and traffic entries, mostly as tables with one row per
 * case.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/models/config.hpp"
#include "client/models/profile.hpp"
#include "client/models/script.hpp"
#include "client/models/traffic_log.hpp"

namespace talvane {
namespace {

// ---- {} reads as the defaults, and the default writes back byte for byte ---

template <class R>
class EmptyObject : public ::testing::Test {};
using DefaultedRecords = ::testing::Types<Config, VortaConfig, Tun, Dns, FallbackFilter, GeoXUrl, AppSettingProps,
                                          NetworkProps, VpnProps, AccessControlProps, TextScale, ProxiesStyleProps,
                                          WindowProps, Rule, SubscriptionInfo>;
// A record belongs in this list only if all its keys may be missing. Profile and ProxyGroup have
// required keys and are read in tests of their own.
TYPED_TEST_SUITE(EmptyObject, DefaultedRecords);

TYPED_TEST(EmptyObject, ReadsAsTheDefaultRecordAndRoundTrips) {
  const TypeParam fromEmpty = FromJson<TypeParam>(Json::parse("{}"));
  EXPECT_EQ(fromEmpty, TypeParam{});
  // Equal records must hash alike, or hashed lookups would miss them.
  EXPECT_EQ(fromEmpty.Hash(), TypeParam{}.Hash());
  const std::string text = ToJson(TypeParam{}).dump();
  // The text of the default record is the reference, so a key that is written but not read back
  // shows up if its value is lost on the way.
  EXPECT_EQ(ToJson(FromJson<TypeParam>(Json::parse(text))).dump(), text);
}

TEST(Records, WritersEmitEveryKeyInOrderWithNulls) {
  const Json v = ToJson(VortaConfig{});
  // Fields without a value are written as null instead of being left out, so the number of keys
  // does not depend on the content.
  ASSERT_EQ(v.size(), 22u);
  EXPECT_EQ(v.begin().key(), "mixed-port");
  EXPECT_TRUE(v["proxy-groups"].is_array());
  EXPECT_TRUE(v["rule"].is_array());
  EXPECT_TRUE(v["global-ua"].is_null());
  // The controller is written as an empty text, unlike global-ua above, which becomes null.
  EXPECT_EQ(v["external-controller"], "");
  EXPECT_EQ(ToJson(Rule{}).dump(),
            R"({"id":-1,"ruleAction":"DOMAIN","content":null,"ruleTarget":null,"ruleProvider":null,)"
            R"("subRule":null,"noResolve":false,"src":false,"order":null})");
  ProxyGroup g;
  g.name = "G";
  EXPECT_EQ(ToJson(g).size(), 22u);
  // The colour is written as a plain integer.
  EXPECT_EQ(ToJson(ThemeProps{})["primaryColor"].dump(), "4279858898");
}

// A filled document with ids above 2^53 travels through JSON unchanged.
TEST(Records, FilledDocumentsRoundTripByteForByte) {
  const char* config = R"({"currentProfileId":7349876543210987654,"overrideDns":true,)"
                       R"("appSettingProps":{"locale":"zh_Hans_CN","dashboardWidgets":["vpnButton"]},)"
                       R"("themeProps":{"primaryColor":null,"textScale":{"enable":true,"scale":1.25}},)"
                       R"("windowProps":{"width":800.5,"height":600.0,"top":10.0,"left":null},)"
                       R"("patchVortaConfig":{"mixed-port":7890,"global-ua":"ua/1","hosts":{"b":"1.1.1.1","a":"2.2.2.2"},)"
                       R"("proxy-groups":[{"id":9007199254740993,"name":"G","type":"url-test","proxies":[]}]},)"
                       R"("excludeSSIDs":["home","work"]})";
  // The temporary document lives until the end of the full expression, so the pointer stays valid
  // during the call. This first pass fills in the missing keys; only its output is compared below.
  const std::string once = ToJson(Config::RealFromJson(&*std::make_unique<Json>(Json::parse(config)))).dump();
  const Config again = FromJson<Config>(Json::parse(once));
  EXPECT_EQ(ToJson(again).dump(), once);
  EXPECT_EQ(again.currentProfileId, 7349876543210987654);
  // This id is 2^53 + 1. A detour through a double would round it to 9007199254740992.
  EXPECT_EQ(again.patchVortaConfig.proxyGroups.at(0).id, 9007199254740993);
  EXPECT_EQ(again.patchVortaConfig.hosts.begin()->first, "b");  // key order kept

  const char* profile = R"({"id":7349876543210987655,"label":"Home","currentGroupName":null,"url":"http://x/",)"
                        R"("lastUpdateDate":"2024-03-05T12:00:00.123","autoUpdateDuration":86400000000,)"
                        R"("subscriptionInfo":{"upload":1,"download":2,"total":3,"expire":4},"autoUpdate":false,)"
                        R"("selectedMap":{"G":"a","F":"b"},"unfoldSet":["G"],"overwriteType":"custom",)"
                        R"("scriptId":9007199254740995,"order":3})";
  // The input names every key in the order of the writer, so the output can be compared with the
  // input itself.
  EXPECT_EQ(ToJson(FromJson<Profile>(Json::parse(profile))).dump(), profile);
}

// ---- reading rules ----------------------------------------------------------

enum class Expect { kFails, kReads };
// One row of the reading table. A row that expects a failure has no check, because there is no
// record to look at.
struct ReadCase {
  const char* name;
  const char* json;
  Expect expect;
  std::function<void(const Config&)> check;
};

// Three outcomes are told apart: a value that is adapted or replaced on its own, a bad value that
// resets its whole block, and one that makes the whole document fail. Moving a field from one
// group to another changes whether a stored configuration still loads.
TEST(ConfigReading, TolerancesAndFailures) {
  const ReadCase cases[] = {
      {"null document fields", R"({"currentProfileId":null,"excludeSSIDs":null})", Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"bad themeMode gives the whole default theme", R"({"themeProps":{"themeMode":"sepia","pureBlack":true}})",
       Expect::kReads, [](const Config& c) { EXPECT_EQ(c.themeProps, ThemeProps{}); }},
      {"themeProps without a colour follows the system", R"({"themeProps":{}})", Expect::kReads,
       [](const Config& c) {
         // A missing key means no colour here, which differs from a default ThemeProps, where one
         // is set.
         EXPECT_FALSE(c.themeProps.primaryColor);
         EXPECT_EQ(c.themeProps.primaryColors, ThemeProps{}.primaryColors);
       }},
      {"bad layout fails", R"({"proxiesStyleProps":{"layout":"huge"}})", Expect::kFails, nullptr},
      {"unknown widget gives the default cards", R"({"appSettingProps":{"dashboardWidgets":["trafficUsage","x"]}})",
       Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.appSettingProps.dashboardWidgets, AppSettingProps{}.dashboardWidgets); }},
      {"empty widget list stays empty", R"({"appSettingProps":{"dashboardWidgets":[]}})", Expect::kReads,
       [](const Config& c) { EXPECT_TRUE(c.appSettingProps.dashboardWidgets.empty()); }},
      {"widgets that are no list fail", R"({"appSettingProps":{"dashboardWidgets":"vpnButton"}})", Expect::kFails,
       nullptr},
      {"bad routeMode fails", R"({"networkProps":{"routeMode":"auto"}})", Expect::kFails, nullptr},
      {"guard duration truncates", R"({"networkProps":{"proxyGuardDuration":45.9}})", Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.networkProps.proxyGuardDuration, 45); }},
      {"window width only", R"({"windowProps":{"width":800}})", Expect::kReads,
       [](const Config& c) {
         EXPECT_EQ(c.windowProps.width, 800.0);
         // The width is kept in the record, but without a height Size() returns its default pair
         // and not 800 combined with a default height.
         EXPECT_EQ(c.windowProps.Size(), (std::pair<double, double>{750, 600}));
       }},
      {"profile id as a real", R"({"currentProfileId":12.0})", Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.currentProfileId, 12); }},
      {"text where a boolean belongs fails", R"({"overrideDns":"yes"})", Expect::kFails, nullptr},
      {"load switches off logs, developer mode and the controller",
       R"({"appSettingProps":{"openLogs":true,"developerMode":true},"patchVortaConfig":{"external-controller":"127.0.0.1:9090"}})",
       Expect::kReads,
       [](const Config& c) {
         // RealFromJson switches these off after reading, whatever the document says.
         EXPECT_FALSE(c.appSettingProps.openLogs);
         EXPECT_FALSE(c.appSettingProps.developerMode);
         // The address itself is accepted, as the other address further down fails, but loading
         // still leaves the controller closed.
         EXPECT_EQ(c.patchVortaConfig.externalController, ExternalControllerStatus::kClose);
       }},
      // The patch, through the document.
      {"mixed port as a real truncates", R"({"patchVortaConfig":{"mixed-port":7890.9}})", Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.patchVortaConfig.mixedPort, 7890); }},
      {"mixed port as text fails", R"({"patchVortaConfig":{"mixed-port":"7890"}})", Expect::kFails, nullptr},
      {"unknown find-process-mode reads off", R"({"patchVortaConfig":{"find-process-mode":"strict"}})",
       Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.patchVortaConfig.findProcessMode, FindProcessMode::kOff); }},
      {"mode is case-sensitive", R"({"patchVortaConfig":{"mode":"Rule"}})", Expect::kFails, nullptr},
      {"unknown log level fails", R"({"patchVortaConfig":{"log-level":"verbose"}})", Expect::kFails, nullptr},
      {"bad value inside dns gives the whole default dns, the rest still read",
       R"({"patchVortaConfig":{"mixed-port":1,"dns":{"enable":"yes","listen":"x"}}})", Expect::kReads,
       [](const Config& c) {
         // One wrong field discards its valid neighbours too: "listen" is lost with the bad
         // "enable", while mixed-port outside the block is kept.
         EXPECT_EQ(c.patchVortaConfig.dns, Dns{});
         EXPECT_EQ(c.patchVortaConfig.mixedPort, 1);
       }},
      {"bad fallback filter gives the whole default dns",
       R"({"patchVortaConfig":{"dns":{"listen":"x","fallback-filter":{"geoip":1}}}})", Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.patchVortaConfig.dns, Dns{}); }},
      {"dns that is no object fails", R"({"patchVortaConfig":{"dns":5}})", Expect::kFails, nullptr},
      {"tun with only enable", R"({"patchVortaConfig":{"tun":{"enable":true}}})", Expect::kReads,
       [](const Config& c) { EXPECT_EQ(c.patchVortaConfig.tun, With(Tun{}, &Tun::enable, true)); }},
      {"other controller address fails", R"({"patchVortaConfig":{"external-controller":"0.0.0.0:9090"}})",
       Expect::kFails, nullptr},
      {"global-ua null stays null", R"({"patchVortaConfig":{"global-ua":null}})", Expect::kReads,
       [](const Config& c) { EXPECT_FALSE(c.patchVortaConfig.globalUa); }},
      {"group without a name fails", R"({"patchVortaConfig":{"proxy-groups":[{"type":"select"}]}})", Expect::kFails,
       nullptr},
      {"group type urltest fails in JSON", R"({"patchVortaConfig":{"proxy-groups":[{"name":"a","type":"urltest"}]}})",
       Expect::kFails, nullptr},
      {"host value must be text", R"({"patchVortaConfig":{"hosts":{"a":1}}})", Expect::kFails, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = Json::parse(c.json);
    if (c.expect == Expect::kFails) {
      // The type matters: any other exception would fail the row.
      EXPECT_THROW(Config::RealFromJson(&doc), ReadError);
    } else {
      Config got;
      // A fatal assertion, so check does not run on a record that was not read. It also ends the
      // test, and the rows after it are not tried.
      ASSERT_NO_THROW(got = Config::RealFromJson(&doc));
      c.check(got);
    }
  }
  // A null pointer stands for having no document and gives the defaults instead of failing.
  EXPECT_EQ(Config::RealFromJson(nullptr), Config{});
}

TEST(ProfileReading, RequiredKeysDefaultsAndFailures) {
  // Only these two keys are required. A real id is cut to its whole part, 5.9 to 5.
  const Profile p = FromJson<Profile>(Json::parse(R"({"id":5.9,"autoUpdateDuration":86400000000})"));
  EXPECT_EQ(p.id, 5);
  // The duration is stored in microseconds: 86400000000 / 1000000 = 86400 seconds, or 24 hours.
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(24));
  EXPECT_TRUE(p.autoUpdate);
  EXPECT_EQ(p.overwriteType, OverwriteType::kStandard);
  EXPECT_TRUE(p.label.empty() && p.url.empty() && p.selectedMap.empty() && p.unfoldSet.empty());
  // A null counts as missing and gives the default, while an unknown text such as "mixed" below
  // fails.
  EXPECT_EQ(FromJson<Profile>(Json::parse(R"({"id":1,"autoUpdateDuration":1,"overwriteType":null})")).overwriteType,
            OverwriteType::kStandard);
  // Each text breaks one rule and is otherwise complete, so a failure points at that rule.
  for (const char* bad : {R"({"autoUpdateDuration":1})", R"({"id":1})", R"({"id":1,"autoUpdateDuration":1,"selectedMap":{"G":1}})",
                          R"({"id":1,"autoUpdateDuration":1,"overwriteType":"mixed"})",
                          R"({"id":1,"autoUpdateDuration":1,"lastUpdateDate":"soon"})",
                          R"({"id":1,"autoUpdateDuration":1,"autoUpdate":"true"})"})
    EXPECT_THROW(FromJson<Profile>(Json::parse(bad)), ReadError) << bad;
}

TEST(RuleAndGroupReading, IdsActionsAndTypes) {
  const Rule r = FromJson<Rule>(Json::parse("{}"));
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.ruleAction, RuleAction::kDomain);
  // In JSON the action is spelled with an underscore, as in RULE_SET. The hyphenated form belongs
  // to rule texts, which Rule::Parse reads.
  EXPECT_THROW(FromJson<Rule>(Json::parse(R"({"ruleAction":"DOMAIN-SUFFIX"})")), ReadError);
  EXPECT_EQ(FromJson<Rule>(Json::parse(R"({"ruleAction":"RULE_SET"})")).ruleAction, RuleAction::kRuleSet);

  const Json noId = Json::parse(R"({"name":"G","type":"select"})");
  // Unlike a rule, which falls back to -1, a group without an id is given a new one.
  const ProxyGroup a = FromJson<ProxyGroup>(noId), b = FromJson<ProxyGroup>(noId);
  EXPECT_NE(a.id, b.id);  // a fresh id on every read
  EXPECT_THROW(FromJson<ProxyGroup>(Json::parse(R"({"name":"G"})")), ReadError);
  // This parser is more lenient than the JSON reader, which refuses the type "urltest" in the
  // table above.
  EXPECT_EQ(ParseGroupType("URLTest"), GroupType::kURLTest);
  EXPECT_EQ(ParseGroupType("selector"), GroupType::kSelector);
  EXPECT_EQ(ParseGroupType("LoadBalance"), GroupType::kLoadBalance);
  EXPECT_FALSE(ParseGroupType("random"));
}

// ---- equality ---------------------------------------------------------------

TEST(Equality, CollectionsRealsAndInstants) {
  Dns a, b;
  // These are the entries a has by default, so a change to the default policy has to be made here
  // as well.
  b.nameserverPolicy = {{"geosite:cn", "https://doh.pub/dns-query"},
                        {"+.internal.crop.com", "10.0.0.1"},
                        {"www.baidu.com", "114.114.114.114"}};
  EXPECT_EQ(a, b) << "maps compare as sets of entries";
  // The hash must not depend on the order of the entries either, since equality ignores it.
  EXPECT_EQ(a.Hash(), b.Hash());

  Config c1, c2;
  c1.excludeSSIDs = {"a", "b"};
  c2.excludeSSIDs = {"b", "a"};
  EXPECT_NE(c1, c2) << "lists compare in order";

  TextScale n1{true, std::nan("")}, n2{true, std::nan("")};
  // A plain comparison of doubles says that NaN differs from itself, so a record holding one would
  // not equal its own copy. The records therefore need a comparison of their own for reals.
  EXPECT_EQ(n1, n2) << "NaN equals NaN";
  EXPECT_EQ(n1.Hash(), n2.Hash());
  EXPECT_NE(n1, (TextScale{true, 1.0}));

  Profile p1, p2;
  p1.selectedMap = {{"G", "a"}, {"F", "b"}};
  p2.selectedMap = {{"F", "b"}, {"G", "a"}};
  p1.unfoldSet = {"x", "y"};
  p2.unfoldSet = {"y", "x"};
  // Neither the order of the map nor that of the set counts.
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1.Hash(), p2.Hash());
  p2.selectedMap = {{"F", "b"}, {"G", "c"}};
  // The keys are the same and only the choice for G differs, so the values take part in the
  // comparison.
  EXPECT_NE(p1, p2);

  Script s1{1, "s", Instant{1000, false}}, s2{1, "s", Instant{1000, true}};
  EXPECT_NE(s1, s2) << "the same instant held in UTC and in local time differ";
  EXPECT_EQ(s1, (Script{1, "s", Instant{1000, false}}));

  ProfileRuleLink l1{7, 42, RuleScene::kAdded, "a0"}, l2{7, 42, RuleScene::kAdded, std::nullopt};
  // A missing order key is a value of its own and differs from "a0".
  EXPECT_NE(l1, l2);
  EXPECT_EQ(l1, (ProfileRuleLink{7, 42, RuleScene::kAdded, "a0"}));
  EXPECT_NE((SubscriptionInfo{1, 2, 3, 4}), (SubscriptionInfo{1, 2, 3, 5}));
}

TEST(TextForm, NamesFieldsInDeclarationOrder) {
  // Missing values print as null, and an enum value carries its type name.
  EXPECT_EQ(ProfileRuleLink({std::nullopt, 42, RuleScene::kAdded, std::nullopt}).ToString(),
            "ProfileRuleLink(profileId: null, ruleId: 42, scene: RuleScene.added, order: null)");
  // A whole real keeps its ".0", so it cannot be mistaken for an integer.
  EXPECT_EQ(TextScale{}.ToString(), "TextScale(enable: false, scale: 1.0)");
}

// ---- operations on the records ------------------------------------------------

TEST(RuleText, RawValueAndParse) {
  // One rule text with the fields it must give. RawValue need not repeat the text: an unknown
  // action such as FOO becomes DOMAIN, blank content becomes empty, and flags are written only for
  // some actions.
  struct Case {
    const char* text;
    RuleAction action;
    std::optional<std::string> content, target, provider, subRule;
    bool noResolve, src;
    const char* raw;  // RawValue of the parsed rule
  } cases[] = {
      {"DOMAIN-SUFFIX,example.org,Proxy", RuleAction::kDomainSuffix, "example.org", "Proxy", {}, {}, false, false,
       "DOMAIN-SUFFIX,example.org,Proxy"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleAction::kIpCidr, "10.0.0.0/8", "DIRECT", {}, {}, true, false,
       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"IP-CIDR,10.0.0.0/8,DIRECT, no-resolve", RuleAction::kIpCidr, "10.0.0.0/8", "DIRECT", {}, {}, false, false,
       "IP-CIDR,10.0.0.0/8,DIRECT"},
      {"SRC-IP-CIDR,192.168.0.0/16,DIRECT,src", RuleAction::kSrcIpCidr, "192.168.0.0/16", "DIRECT", {}, {}, false,
       true, "SRC-IP-CIDR,192.168.0.0/16,DIRECT"},
      {"DOMAIN,srcdn.example,DIRECT", RuleAction::kDomain, "srcdn.example", "DIRECT", {}, {}, false, false,
       "DOMAIN,srcdn.example,DIRECT"},
      {"RULE-SET,my-set,Proxy,src,no-resolve", RuleAction::kRuleSet, {}, "Proxy", "my-set", {}, true, true,
       "RULE-SET,my-set,Proxy,src,no-resolve"},
      {"SUB-RULE,(NETWORK,TCP),sub", RuleAction::kSubRule, "(NETWORK", {}, {}, "sub", false, false,
       "SUB-RULE,(NETWORK,sub"},
      {"MATCH,DIRECT", RuleAction::kMatch, {}, "DIRECT", {}, {}, false, false, "MATCH,DIRECT"},
      {"MATCH,Proxy,no-resolve", RuleAction::kMatch, {}, "Proxy", {}, {}, true, false, "MATCH,Proxy"},
      {"RULE-SET,Proxy", RuleAction::kRuleSet, {}, "Proxy", {}, {}, false, false, "RULE-SET,Proxy"},
      {"FOO,bar,baz", RuleAction::kDomain, "bar", "baz", {}, {}, false, false, "DOMAIN,bar,baz"},
      {"DOMAIN, ,DIRECT", RuleAction::kDomain, "", "DIRECT", {}, {}, false, false, "DOMAIN,,DIRECT"},
      {"GEOIP,CN,DIRECT,src,no-resolve", RuleAction::kGeoip, "CN", "DIRECT", {}, {}, true, true,
       "GEOIP,CN,DIRECT,src,no-resolve"},
      {"DOMAIN,a.b,DIRECT,src,no-resolve", RuleAction::kDomain, "a.b", "DIRECT", {}, {}, true, true,
       "DOMAIN,a.b,DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Rule r = Rule::Parse(c.text, 1);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(r.ruleAction, c.action);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.ruleTarget, c.target);
    // For RULE-SET the piece after the action names the provider and content stays empty. If only
    // one piece follows, as in "RULE-SET,Proxy", it is the target and there is no provider.
    EXPECT_EQ(r.ruleProvider, c.provider);
    EXPECT_EQ(r.subRule, c.subRule);
    // The flag must match exactly: " no-resolve" with a leading blank does not set it.
    EXPECT_EQ(r.noResolve, c.noResolve);
    // Only a whole piece counts, so the "src" at the start of srcdn.example does not set the flag.
    EXPECT_EQ(r.src, c.src);
    // GEOIP and RULE-SET write both flags back, while DOMAIN drops them and MATCH drops
    // no-resolve. The parsed record still holds them, so the loss happens only on writing.
    EXPECT_EQ(r.RawValue(), c.raw);
  }
  // In each of these no target remains once the action or the flags are taken away.
  for (const char* bad : {"MATCH", ",,,", "src,no-resolve"}) EXPECT_THROW(Rule::Parse(bad), ReadError) << bad;
  // The empty text is no error; it gives a rule with the target DIRECT and no content.
  const Rule empty = Rule::Parse("", 3);
  EXPECT_EQ(empty.ruleTarget, "DIRECT");
  EXPECT_FALSE(empty.content);
}

TEST(RuleList, AutoOrderAndCopyAndPut) {
  Rule keyed;
  keyed.order = "b5";
  EXPECT_EQ(AutoOrder(keyed, "a0").order, "b5") << "a rule that has a key keeps it";
  // With no key to stand before, the first key is "a0".
  EXPECT_EQ(AutoOrder(Rule{}, std::nullopt).order, "a0");
  // "Zz" sorts before "a0", because capitals come before small letters in byte order. The new rule
  // thus goes ahead of the given key and no other rule needs a new one.
  EXPECT_EQ(AutoOrder(Rule{}, "a0").order, "Zz");

  Rule r1, r2, r3;
  r1.id = 1, r2.id = 2, r3.id = 3;
  const std::vector<Rule> list{r1, r2};
  // An unknown id is put in front of the list.
  const auto added = CopyAndPut(list, r3);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added.front().id, 3);
  Rule changed = r2;
  changed.content = "x";
  // A known id is replaced where it stands, so the order is kept.
  const auto replaced = CopyAndPut(list, changed);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[1].content, "x");
  EXPECT_EQ(list[1].content, std::nullopt) << "the given list is not changed";
}

TEST(RuleLink, Keys) {
  // Missing parts are left out together with their underscore, so a link with only a rule id gives
  // the bare number.
  EXPECT_EQ((ProfileRuleLink{std::nullopt, 42, std::nullopt, std::nullopt}).Key(), "42");
  EXPECT_EQ((ProfileRuleLink{7, 42, RuleScene::kAdded, std::nullopt}).Key(), "7_42_added");
  EXPECT_EQ((ProfileRuleLink{9, 5, RuleScene::kDisabled, std::nullopt}).Key(), "9_5_disabled");
}

TEST(RealTun, AutoRouteOnWithoutRouteAddresses) {
  Tun t;
  t.routeAddress = {"10.0.0.0/8", "fd00::/8"};
  // Both modes must give the same here: automatic routing on, the route addresses emptied, and the
  // device carried over.
  for (RouteMode m : {RouteMode::kBypassPrivate, RouteMode::kConfig}) {
    const Tun real = t.GetRealTun(m);
    EXPECT_TRUE(real.autoRoute);
    EXPECT_TRUE(real.routeAddress.empty());
    EXPECT_EQ(real.device, t.device);
  }
}

TEST(SubscriptionHeader, PiecesKeysAndValues) {
  // The header is split at semicolons and each piece at its equals sign. An empty or missing
  // header, and a trailing semicolon, are accepted.
  struct Case {
    std::optional<std::string> header;
    // Values that cannot be read as a whole number give 0 and do not fail: "1.5", an empty value,
    // or the last row, which is too large for 64 bits. "0x10" is read as hexadecimal, 16.
    SubscriptionInfo want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"upload=1; download=2; total=3; expire=4;", {1, 2, 3, 4}},
      {"", {}},
      {std::nullopt, {}},
      {"upload =1; download=2", {0, 2, 0, 0}},
      {"UPLOAD=1; download=", {0, 0, 0, 0}},
      {"upload=1.5; total=0x10", {0, 0, 16, 0}},
      {"upload=5=6; download= 7 ", {5, 7, 0, 0}},
      {"upload=1; upload=x", {0, 0, 0, 0}},
      {"total=99999999999999999999", {}},
  };
  // Keys must match exactly, so "upload " and "UPLOAD" are ignored, while blanks around a value do
  // no harm. A later piece replaces an earlier one even if it is bad: "upload=1; upload=x" ends at
  // 0.
  for (const auto& c : cases) EXPECT_EQ(SubscriptionInfo::FromHeader(c.header), c.want) << c.header.value_or("<none>");
}

TEST(ProfileList, UniqueLabels) {
  auto profile = [](int64_t id, const std::string& label) {
    Profile p;
    p.id = id;
    p.label = label;
    return p;
  };
  const std::vector<Profile> list{profile(1, "Home"), profile(2, "Home(1)")};
  auto [added, stored] = CopyAndAddProfile(list, profile(3, "Home"));
  // "Home" and "Home(1)" are both taken, so the number rises until a label is free.
  EXPECT_EQ(stored.label, "Home(2)");
  EXPECT_EQ(added.back().label, "Home(2)");
  // The label is trimmed before it is compared and stored, so " Home " meets "Home".
  EXPECT_EQ(CopyAndAddProfile({profile(1, "Home")}, profile(3, " Home ")).second.label, "Home(1)");
  EXPECT_EQ(CopyAndAddProfile(list, profile(4, "  ")).second.label, "  ") << "a blank label meeting no id stays";
  // A blank label is treated as the profile's id when looking for a clash. Here "4" is already
  // taken, so the label becomes "4(1)"; without a clash, as above, the blank label is kept.
  EXPECT_EQ(CopyAndAddProfile({profile(1, "4")}, profile(4, "")).second.label, "4(1)");
  auto [replaced, same] = CopyAndAddProfile(list, profile(1, "Home"));
  // A profile with a known id replaces the old one in its place, so the list does not grow.
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].label, "Home") << "its own old label is not taken";
  EXPECT_EQ(profile(42, "").UpdatingKey(), "profile_42");
  EXPECT_EQ(GetProfile(list, 2)->label, "Home(1)");
  // Without an id the result is a null pointer, which callers have to test before using it.
  EXPECT_EQ(GetProfile(list, std::nullopt), nullptr);
  // The number in brackets is counted up as a number, so 9 becomes 10 and no second pair of
  // brackets is added.
  EXPECT_EQ(GetOverwriteLabel("a(9)"), "a(10)");
}

TEST(TrafficLogReading, BothNamingsAndLenientValues) {
  // Midnight in local time, in milliseconds, built the same way in any time zone, so the expected
  // value moves with the machine that runs the test.
  const int64_t midnight = QDateTime(QDate(2024, 3, 5), QTime(0, 0)).toMSecsSinceEpoch();
  struct Case {
    // Several fields have two names. The second is used only if the first is missing or null: a
    // "u" of true reads as 0 and hides an "upload" of 5, but a null "u" lets the 5 through.
    const char* json;
    // Amounts are lenient, so " 12 " gives 12 and 3.9 gives 3. The rate is kept as text, with
    // server_rate before traffic_ratio and "1.0" if both are missing.
    TrafficLog want;
  } cases[] = {
      {R"({"record_at":1700000000})", {0, 0, 1700000000, "1.0"}},
      {R"({"record_at":0,"date":"2024-03-05T10:11:12"})", {0, 0, midnight, "1.0"}},
      {R"({"timestamp":5,"date":"2024-03-05"})", {0, 0, 5, "1.0"}},
      {R"({"date":"2024-03-5"})", {0, 0, 0, "1.0"}},
      {R"({"date":"2024-03-05-1"})", {0, 0, 0, "1.0"}},
      {R"({"date":"2024-xx-05T1"})", {0, 0, 0, "1.0"}},
      {R"({"u":" 12 ","d":3.9})", {12, 3, 0, "1.0"}},
      {R"({"u":true,"upload":5})", {0, 0, 0, "1.0"}},
      {R"({"u":"abc","upload":5})", {0, 0, 0, "1.0"}},
      {R"({"u":null,"upload":5,"download":"6"})", {5, 6, 0, "1.0"}},
      {R"({"traffic_ratio":0.5})", {0, 0, 0, "0.5"}},
      {R"({"server_rate":2,"traffic_ratio":0.5})", {0, 0, 0, "2"}},
      {R"({"server_rate":"1.5"})", {0, 0, 0, "1.5"}},
  };
  // A time stamp other than 0 is taken as it stands; otherwise the date is used, cut to its day. A
  // date that is not written with two-digit month and day, or has a tail such as "-1", gives 0.
  for (const auto& c : cases) EXPECT_EQ(TrafficLog::Read(Json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace talvane
