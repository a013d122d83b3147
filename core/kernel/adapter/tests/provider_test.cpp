/*
 * Checks proxy providers, from the text of a proxy list up to refreshes over HTTP. The parser
 * tests build a YAML list with small helpers, run it through a parser made from filters,
 * exclusions and overrides, and compare the names that come out. The provider tests go through the
 * configuration parser instead, and for HTTP a local nginx serves the list while the test rewrites
 * it and watches version, names, error text and access log. All tests share one temporary home and
 * cache file, so each HTTP provider has a name of its own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/provider/parser.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/adapter/tests/group_fakes.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/component/tests/temp_home.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/log/tests/recorder.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::provider {
namespace {

using testing::Fake;
using testing::Names;
using testing::Yaml;

// The cache file keeps entity tags here.
struct Environment : testpeer::TempHome {
  Environment() : TempHome("talvane-provider-home") {}
  void SetUp() override {
    // The base class goes first, so the home is set up before anything uses it. The setting then
    // stays on for the whole run, and the conditional request in VersionsETagAndSubscription
    // counts on it.
    TempHome::SetUp();
    constant::EditSettings(&constant::Settings::ETagSupport, true);
  }
};
// Registration has to happen before the tests run, so it hangs on the initialization of a global.
// GoogleTest owns the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);


template <class P>
bool Eventually(P pred, int seconds = 30) {
  // There are a hundred looks per second, 10 ms apart: seconds = 10 gives up to 1000 of them. The
  // time pred itself takes comes on top, so the real wait can be longer.
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return pred();
}

// Gives one list item, indented to fit under either `proxies:` or `payload:`. The name goes in
// without quotes, so a caller whose name needs them must bring them along.
std::string Entry(const std::string& name, const std::string& type = "socks5") {
  return "  - {name: " + name + ", type: " + type + ", server: 127.0.0.1, port: 1080}\n";
}

// Keeps the order and any duplicates of the names, which the duplicate test needs. One-letter
// names all give entries of the same length.
std::string Doc(std::initializer_list<std::string> names) {
  std::string s = "proxies:\n";
  for (const auto& n : names) s += Entry(n);
  return s;
}

// The provider name is fixed to "pd", which shows up again in ProxyInfo. Arguments that are meant
// to be refused can't go through here, because the check inside would fail the test; Errors calls
// NewProxiesParser directly for those.
ProxiesParser Parser(const std::string& filter = "", const std::string& excludeFilter = "",
                     const std::string& excludeType = "", std::optional<overrideSchema> o = std::nullopt) {
  auto [p, err] = NewProxiesParser("pd", nullptr, filter, excludeFilter, excludeType, "", std::move(o), "");
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// Compile has to follow Decode: a broken pattern passes the decoding and is reported by Compile
// alone. Both return an error value that is false on success.
overrideSchema Override(const std::string& yaml) {
  static const structure::Decoder d(structure::DecoderOptions{"provider", true, nullptr});
  overrideSchema o;
  EXPECT_FALSE(d.Decode(Yaml(yaml), o));
  EXPECT_FALSE(o.Compile());
  return o;
}

// --- content parser ---------------------------------------------------------

TEST(ContentParser, FilterOrderAndPrefix) {
  // The backtick separates two patterns. A matches the first, C the second, and B matches neither
  // and drops out.
  auto [ps, err] = Parser("^A`^C")(Doc({"A", "B", "C"}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(ps), (std::vector<std::string>{"A", "C"}));

  // The third pattern matches A a second time, yet A comes out once. Filters see the names before
  // the prefix goes on: tested against "PC", none of the three patterns would match, and PC would
  // be missing here.
  auto [ps2, err2] = Parser("^A`^C`A", "", "", Override("additional-prefix: P\n"))(Doc({"A", "B", "C"}));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(Names(ps2), (std::vector<std::string>{"PA", "PC"}));
  EXPECT_EQ(ps2[0]->ProxyInfo().ProviderName, "pd");
}

TEST(ContentParser, DuplicatesAndExclusions) {
  // A repeated name is no error; the second X is dropped.
  auto [ps, err] = Parser()(Doc({"X", "X", "Y"}));
  ASSERT_FALSE(err);
  EXPECT_EQ(Names(ps), (std::vector<std::string>{"X", "Y"}));

  // Each entry but K falls to one rule: S1 and S2 to the excluded type, which ignores case, HK-1
  // to the name exclusion, and N because it has no type to compare. Without an excluded type an
  // entry like N fails the whole list, as Errors shows.
  std::string doc = "proxies:\n" + Entry("S1", "ss") + Entry("S2", "SS") + Entry("K", "socks5") +
                    "  - {name: N, server: 127.0.0.1, port: 1}\n" + Entry("HK-1");
  auto [ps2, err2] = Parser("", "^HK", "ss")(doc);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(Names(ps2), (std::vector<std::string>{"K"}));
}

// Filters, exclusions and name rewrites share the rule engine's dialect
// over UTF-8.
TEST(ContentParser, FilterDialectAndRewritesOverNonAsciiNames) {
  std::string doc = "proxies:\n";
  for (const char* n : {"HK 01", "hk-02", "香港 01", "台湾 02", "日本 03", "🇭🇰 HK", "Hong Kong"})
    doc += Entry(std::string("\"") + n + "\"");
  struct Case {
    std::string filter, excludeFilter, rewrites;
    std::vector<std::string> want;
  };
  // The lookbehind takes HK only right after the flag and a space, so "HK 01" stays out. In the
  // fourth row `^.. \d` drops "日本 03": the two dots stand for two characters, not bytes. "🇭🇰 HK"
  // survives it, since a letter and not a digit follows the space. In the fifth row the wanted
  // names follow the order of the patterns.
  const Case cases[] = {
      {"(?i)hk", "", "", {"HK 01", "hk-02", "🇭🇰 HK"}},
      {"[港台]", "", "", {"香港 01", "台湾 02"}},
      {"(?<=🇭🇰 )HK`^日", "", "", {"🇭🇰 HK", "日本 03"}},
      {"", "(?i)^hk|^.. \\d", "", {"🇭🇰 HK", "Hong Kong"}},
      {"^🇭🇰`(?i)^hong",
       "",
       "  - {pattern: \"^🇭🇰\\\\s*(.*)$\", target: \"HK-$1\"}\n"
       "  - {pattern: \"(?i)^hong\\\\s*kong$\", target: \"香港\"}\n",
       {"HK-HK", "香港"}},
      {"[港台]", "", "  - {pattern: \"(?<=[港湾])\\\\s+\", target: \"-\"}\n", {"香港-01", "台湾-02"}},
  };
  for (const auto& k : cases) {
    std::optional<overrideSchema> o;
    // Without rewrites the parser gets no override at all. The backslashes are halved twice, once
    // by C++ and once by the YAML double quotes, so four in the table reach the regex as one. In
    // the last row the blank after 港 becomes a dash, and "香港 01" turns into "香港-01".
    if (!k.rewrites.empty()) o = Override("proxy-name:\n" + k.rewrites);
    auto [ps, err] = Parser(k.filter, k.excludeFilter, "", o)(doc);
    ASSERT_FALSE(err) << k.filter << ": " << err.Text();
    EXPECT_EQ(Names(ps), k.want) << k.filter << " / " << k.excludeFilter;
  }
}

TEST(ContentParser, ShareLinksInBase64) {
  // Content that is no YAML list is tried as share links, here wrapped in Base64. The part after
  // `#` becomes the proxy name.
  std::string links = "socks5://127.0.0.1:1080#first\nsocks5://127.0.0.1:1081#second\n";
  std::string b64 = convert::Base64Encode(links);
  auto [ps, err] = Parser()(b64);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(ps), (std::vector<std::string>{"first", "second"}));
}

TEST(ContentParser, Errors) {
  auto text = [](const ProxiesParser& p, const std::string& content) { return p(content).err().Text(); };
  // An empty list, a filter that leaves nothing and a missing field each have a message of their
  // own. These texts reach the caller of Update and the log, so a change of wording shows here.
  EXPECT_EQ(text(Parser(), "proxies: []\n"), "file doesn't have any proxy");
  EXPECT_EQ(text(Parser("nomatch"), Doc({"A"})), "doesn't match any proxy, please check your filter");
  EXPECT_EQ(text(Parser(), "other: 1\n"), "file must have a `proxies` field");
  // The index in the message counts entries from 0.
  EXPECT_EQ(text(Parser(), "proxies:\n  - {name: A, server: x}\n"), "proxy 0 error: missing type");
  // The first text is valid YAML but no mapping, the second is broken YAML. Both are then tried as
  // share links, and the message tells of that failure too.
  for (const char* content : {"just some words", "a: [b"}) {
    std::string neither = text(Parser(), content);
    EXPECT_NE(neither.find(", convert v2ray subscribe error"), std::string::npos) << neither;
  }

  // Patterns and key are checked when the parser is made, before it sees any content. Only the
  // start of the message is compared, as the rest is the detail of the cause.
  auto bad = [](const std::string& f, const std::string& ef) {
    return NewProxiesParser("pd", nullptr, f, ef, "", "", std::nullopt, "").err().Text();
  };
  EXPECT_EQ(bad("(", "").rfind("invalid filter regex: ", 0), 0u);
  EXPECT_EQ(bad("", "(").rfind("invalid excludeFilter regex: ", 0), 0u);
  EXPECT_EQ(NewProxiesParser("pd", nullptr, "", "", "", "", std::nullopt, "not-a-key").err().Text().rfind(
                "invalid age-secret-key: ", 0),
            0u);
}

TEST(ContentParser, Overrides) {
  auto o = Override(
      "tfo: true\ninterface-name: eth9\nrouting-mark: 7\ndialer-proxy: D2\n"
      "proxy-name:\n  - {pattern: \"(.*)-old\", target: \"$1\"}\nadditional-suffix: \"!\"\n");
  auto [p, err] = NewProxiesParser("pd", nullptr, "", "", "", "D1", o, "");
  ASSERT_FALSE(err);
  auto [ps, perr] = p(Doc({"a-old", "b"}));
  ASSERT_FALSE(perr) << perr.Text();
  // The pattern cuts "a-old" down to "a", and the suffix makes it "a!". The name "b" doesn't match
  // the pattern, so it stays as it is and still gets the suffix.
  EXPECT_EQ(Names(ps), (std::vector<std::string>{"a!", "b!"}));
  auto info = ps[0]->ProxyInfo();
  EXPECT_TRUE(info.TFO);
  EXPECT_EQ(info.Interface, "eth9");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_EQ(info.DialerProxy, "D2");  // the override replaces the provider's dialer-proxy

  // A pattern that does not compile fails decoding.
  static const structure::Decoder d(structure::DecoderOptions{"provider", true, nullptr});
  overrideSchema bad;
  ASSERT_FALSE(d.Decode(Yaml("proxy-name:\n  - {pattern: \"(\", target: x}\n"), bad));
  EXPECT_TRUE(bad.Compile());
}

TEST(SubscriptionInfo, HeaderValues) {
  // Fractions are cut off, so 2.9 counts as 2.
  auto i = NewSubscriptionInfo("upload=1; download=2.9; total=10; expire=1700000000");
  EXPECT_EQ(i.Upload, 1);
  EXPECT_EQ(i.Download, 2);
  EXPECT_EQ(i.Total, 10);
  EXPECT_EQ(i.Expire, 1700000000);
  // Keys ignore case and blanks around `=`. The piece without `=` is passed over, an unreadable
  // value leaves 0, and the empty expire doesn't keep the download after it from being read.
  auto j = NewSubscriptionInfo("UPLOAD = 5;bogus;Total=x;expire=;download=3");
  EXPECT_EQ(j.Upload, 5);
  EXPECT_EQ(j.Total, 0);
  EXPECT_EQ(j.Download, 3);
  EXPECT_EQ(parseValue("x").err().Text(), "failed to parse value 'x'");
  // Cut towards zero: rounding down would give -8.
  EXPECT_EQ(parseValue("-7.8").value(), -7);
}

// --- providers ----------------------------------------------------------------

TEST(CompatibleProvider, EmptyListAndJSON) {
  auto hc = NewHealthCheck({}, "", 0, 0, true, {});
  EXPECT_EQ(NewCompatibleProvider("c", {}, hc).err().Text(), "provider need one proxy at least");
  auto [pd, err] = NewCompatibleProvider("c", {Fake("A")}, hc);
  ASSERT_FALSE(err);
  EXPECT_EQ(pd->Version(), 0u);
  EXPECT_FALSE(pd->Update());
  auto [text, textErr] = pd->AsJSON();
  ASSERT_FALSE(textErr);
  // The ordered variant keeps the keys as they stand in the text; plain nlohmann::json sorts them,
  // and the order check below would say nothing.
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(j["vehicleType"], "Compatible");
  EXPECT_EQ(j["type"], "Proxy");
  // The Update above succeeded, but this kind of provider has nothing to fetch, so the zero time
  // stays.
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_FALSE(j.contains("subscriptionInfo"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
                                            "updatedAt"}));
}

TEST(InlineProvider, UpdateRenewsTheTimeOnly) {
  // The payload is the bare sequence of entries, without the `proxies` key around it.
  std::vector<structure::Value> payload = Yaml(Doc({"A", "B"})).Find("proxies")->AsSeq();
  auto [pd, err] = NewInlineProvider("in", payload, Parser(), NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"A", "B"}));
  auto [before, beforeErr] = pd->AsJSON();
  ASSERT_FALSE(beforeErr);
  // Makes sure the clock has moved on, since the two time stamps are compared as text below.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(pd->Update());
  auto [after, afterErr] = pd->AsJSON();
  ASSERT_FALSE(afterErr);
  EXPECT_NE(nlohmann::json::parse(before)["updatedAt"], nlohmann::json::parse(after)["updatedAt"]);
  EXPECT_EQ(pd->Version(), 0u);
  EXPECT_EQ(nlohmann::json::parse(after)["vehicleType"], "Inline");
}

TEST(ProviderParsing, Errors) {
  auto [pd, err] = ParseProxyProvider("x", Yaml("type: ftp\n"), nullptr);
  EXPECT_EQ(err.Text(), "unsupport vehicle type: ftp");
  // The text carries the offending type, yet the error can still be matched against its sentinel.
  EXPECT_TRUE(err.Is(ErrUnsupportVehicleType()));
  EXPECT_TRUE(ParseProxyProvider("x", Yaml("url: http://a/\n"), nullptr).err());  // type required
  EXPECT_TRUE(ParseProxyProvider("x", Yaml("type: file\npath: /etc/passwd\n"), nullptr).err());  // not safe
  EXPECT_TRUE(ParseProxyProvider("x", Yaml("type: inline\nhealth-check: {url: http://a/}\n"), nullptr).err());
}

TEST(ProviderParsing, HealthCheckDefaults) {
  // Entry ends its line, so `health-check` starts at the left margin and is a key of the provider,
  // not of the payload.
  std::string yaml = "type: inline\npayload:\n" + Entry("A") + "health-check: {enable: true, url: https://h/}\n";
  auto [pd, err] = ParseProxyProvider("x", Yaml(yaml), nullptr);
  ASSERT_FALSE(err) << err.Text();
  auto hc = std::static_pointer_cast<BaseProxyProvider>(pd)->healthCheck();
  // No interval was given: 300 seconds is the default, and lazy is on unless the configuration
  // says otherwise.
  EXPECT_EQ(hc->interval(), std::chrono::seconds(300));
  EXPECT_TRUE(hc->lazy());
  EXPECT_EQ(pd->HealthCheckURL(), "https://h/");

  yaml = "type: inline\npayload:\n" + Entry("A") + "health-check: {enable: false, url: https://h/, interval: 5}\n";
  auto [pd2, err2] = ParseProxyProvider("x", Yaml(yaml), nullptr);
  ASSERT_FALSE(err2);
  // The interval of 5 alone doesn't switch on the periodic check; `enable: false` wins.
  EXPECT_FALSE(std::static_pointer_cast<BaseProxyProvider>(pd2)->healthCheck()->auto_());
}

TEST(ProviderParsing, FileProvider) {
  // The file goes straight into the home directory, because the relative path in the configuration
  // below is looked up there.
  std::string path = testpeer::TempHome::Dir() + "/file-provider.yaml";
  testpeer::WriteFile(path, Doc({"F1", "F2"}));
  auto [pd, err] = ParseProxyProvider("file", Yaml("type: file\npath: file-provider.yaml\n"), nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(pd->VehicleType(), constant::provider::VehicleType::File);
  ASSERT_FALSE(pd->Initial());
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"F1", "F2"}));
  // The first successful load takes the version from 0 to 1.
  EXPECT_EQ(pd->Version(), 1u);
  std::static_pointer_cast<ProxyProviderBase>(pd)->Close();
}

// --- set provider over HTTP ---------------------------------------------------

struct HTTPProviderFixture : ::testing::Test {
  void SetUp() override {
    // `always` makes nginx send the header with error responses as well, not just with successful
    // ones. Start returns an error text, empty when the server is up.
    std::string err = nginx.Start(
        "    location / { add_header subscription-userinfo \"upload=1; download=2; total=10; expire=1700000000\" "
        "always; }\n");
    ASSERT_TRUE(err.empty()) << err;
  }
  void TearDown() override { nginx.Stop(); }

  // Lines in `extra` become top-level keys and must end with a newline if more is to follow. The
  // cast is unchecked; it holds because the type here is always http.
  std::shared_ptr<ProxySetProvider> Make(const std::string& name, const std::string& extra = "") {
    std::string yaml = "type: http\nurl: " + nginx.Url("/sub.yaml") + "\n" + extra;
    auto [pd, err] = ParseProxyProvider(name, Yaml(yaml), nullptr);
    EXPECT_FALSE(err) << err.Text();
    return std::static_pointer_cast<ProxySetProvider>(pd);
  }

  // GoogleTest builds a new fixture for each test, so every test has a server of its own, and
  // sub.yaml is not there until the test writes it.
  testpeer::Nginx nginx;
};

TEST_F(HTTPProviderFixture, VersionsETagAndSubscription) {
  testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({"A", "B"}));
  auto pd = Make("sub-etag");
  ASSERT_FALSE(pd->Initial());
  EXPECT_EQ(pd->Version(), 1u);
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"A", "B"}));
  auto info = pd->GetSubscriptionInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Upload, 1);
  EXPECT_EQ(info->Download, 2);
  EXPECT_EQ(info->Total, 10);
  EXPECT_EQ(info->Expire, 1700000000);
  // The cache file keeps the header as it came, under the provider's name.
  EXPECT_EQ(cachefile::Cache().GetSubscriptionInfo("sub-etag"), "upload=1; download=2; total=10; expire=1700000000");
  auto [text, textErr] = pd->AsJSON();
  ASSERT_FALSE(textErr);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["vehicleType"], "HTTP");
  EXPECT_EQ(j["subscriptionInfo"]["Total"], 10);

  // Unchanged: a conditional request, 304, the list and version stay.
  ASSERT_FALSE(pd->Update());
  EXPECT_EQ(pd->Version(), 1u);
  EXPECT_EQ(pd->Count(), 2);
  auto log = nginx.AccessLog();
  ASSERT_GE(log.size(), 2u);
  // Request line | If-None-Match | ...: the tag went out.
  const std::string& last = log.back();
  const std::size_t bar = last.find('|');
  ASSERT_NE(bar, std::string::npos);
  // nginx writes "-" for a header that was not sent, so "-|" right after the first bar would mean
  // a request without a tag.
  EXPECT_NE(last.substr(bar + 1, 2), "-|") << last;

  // Changed content: version 2.
  testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({"A", "B", "C"}));
  // nginx builds its tag from modification time and length. The added entry changes the length, so
  // the tag differs even if both writes fall into the same second.
  ASSERT_FALSE(pd->Update());
  EXPECT_EQ(pd->Version(), 2u);
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"A", "B", "C"}));

  // Malformed content: an error, the list stays.
  testpeer::WriteFile(nginx.Www("sub.yaml"), "proxies:\n  - {name: broken, server: x}\n");
  Error err = pd->Update();
  EXPECT_EQ(err.Text(), "proxy 0 error: missing type");
  EXPECT_EQ(pd->Version(), 2u);
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"A", "B", "C"}));
  pd->Close();
}

TEST_F(HTTPProviderFixture, PullLoopLogsAMalformedDownloadAndKeepsTheList) {
  testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({"A"}));
  // Recording starts before the provider exists, so no line of its pull loop can be missed.
  log::testing::Recorder logs;
  auto pd = Make("sub-pull", "interval: 1\n");
  ASSERT_FALSE(pd->Initial());
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"A"}));
  testpeer::WriteFile(nginx.Www("sub.yaml"), "proxies: []\n");
  // Nobody calls Update here; the line can only come from the loop, whose interval is one second.
  EXPECT_TRUE(logs.WaitFor("[Provider] sub-pull pull error: file doesn't have any proxy", std::chrono::seconds(30)));
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(pd->Version(), 1u);
  pd->Close();
}

// The pull loop downloads again on every interval, with nobody asking, and
// stops for good once the provider is closed.
TEST_F(HTTPProviderFixture, PullLoopRefreshesOnItsInterval) {
  testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({"A"}));
  auto pd = Make("sub-interval", "interval: 1\n");
  ASSERT_FALSE(pd->Initial());
  const std::size_t first = nginx.AccessLog().size();
  // Names of different lengths: each version has an entity tag of its own.
  for (const std::string next : {"B1", "C22"}) {
    testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({next}));
    EXPECT_TRUE(Eventually([&] { return Names(pd->Proxies()) == std::vector<std::string>{next}; }, 10)) << next;
  }
  EXPECT_GE(nginx.AccessLog().size(), first + 2);
  // One for Initial and one for each new name: 1 + 2 = 3. Downloads that found nothing new in
  // between don't count.
  EXPECT_EQ(pd->Version(), 3u);
  pd->Close();
  // A provider still open on another file shows when the closed one would
  // have had its turn: between its first download and its third lie two
  // intervals. Counted from after its first, which also lets a download
  // Close cut short reach the log.
  auto fetches = [&](const std::string& path) {
    std::size_t n = 0;
    // The blank after the path keeps longer paths with the same start from matching. Each
    // comparison adds 0 or 1.
    for (const auto& line : nginx.AccessLog()) n += line.find("GET " + path + " ") != std::string::npos;
    return n;
  };
  testpeer::WriteFile(nginx.Www("probe.yaml"), Doc({"P"}));
  auto [probe, probeErr] =
      ParseProxyProvider("probe", Yaml("type: http\nurl: " + nginx.Url("/probe.yaml") + "\ninterval: 1\n"), nullptr);
  ASSERT_FALSE(probeErr) << probeErr.Text();
  ASSERT_FALSE(probe->Initial());
  const std::size_t closed = fetches("/sub.yaml");
  ASSERT_GE(closed, first + 2);
  EXPECT_TRUE(Eventually([&] { return fetches("/probe.yaml") >= 3; }, 10));
  EXPECT_EQ(fetches("/sub.yaml"), closed) << "no download after Close";
  std::static_pointer_cast<ProxySetProvider>(probe)->Close();
}

TEST_F(HTTPProviderFixture, OversizeDownloadIsRefused) {
  // The document has 9 + 4 * 59 = 245 bytes, which makes the limit 245 - 59 - 10 = 176. The second
  // entry ends at byte 127 and the third at 186.
  std::string doc = Doc({"A", "B", "C", "D"});
  testpeer::WriteFile(nginx.Www("sub.yaml"), doc);
  // The limit ends inside the third entry: a cut body would parse as A, B.
  auto pd = Make("sub-big", "size-limit: " + std::to_string(doc.size() - Entry("D").size() - 10) + "\npayload:\n" +
                                Entry("FALLBACK"));
  Error err = pd->Initial();
  ASSERT_TRUE(err);
  // The message names the declared length, 245, so the refusal rests on the response header and
  // not on a count of received bytes.
  EXPECT_NE(err.Text().find(std::to_string(doc.size()) + " bytes declared, more than size-limit"), std::string::npos)
      << err.Text();
  // The payload stands in when the first download fails, and it doesn't count as a version.
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"FALLBACK"}));
  EXPECT_EQ(pd->Version(), 0u);
  pd->Close();
}

TEST_F(HTTPProviderFixture, FailedFirstDownloadKeepsThePayload) {
  auto pd = Make("sub-missing", "payload:\n" + Entry("P1") + Entry("P2"));
  Error err = pd->Initial();  // sub.yaml does not exist: 404
  EXPECT_TRUE(err);
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(pd->Version(), 0u);
  testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({"N"}));
  // The first good download replaces the payload as a whole; P1 and P2 are not merged with N.
  ASSERT_FALSE(pd->Update());
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"N"}));
  EXPECT_EQ(pd->Version(), 1u);
  pd->Close();
}

TEST_F(HTTPProviderFixture, ProxiesCarryTheProviderName) {
  testpeer::WriteFile(nginx.Www("sub.yaml"), Doc({"A"}));
  auto pd = Make("named");
  ASSERT_FALSE(pd->Initial());
  // The name comes from the provider's own configuration; the downloaded text doesn't hold it.
  EXPECT_EQ(pd->Proxies()[0]->ProxyInfo().ProviderName, "named");
  pd->Close();
}

}  // namespace
}  // namespace ostrel::provider
