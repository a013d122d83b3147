/*
 * Exercises rule providers from configuration text to match result: Parse turns a small YAML map
 * into a provider, Initial loads it, and HostIn or IpIn asks whether a name or address is in the
 * set. Content comes from inline payloads, files, a 7z bundle or a real nginx started for the
 * test. The tests share a home directory and cache path set up by Env, and a global tunnel that
 * the fixture replaces for each test and through which RULE-SET rules find their providers.
 * Reloads happen in the background, so their effects are polled for with Eventually, and proof
 * that something no longer reloads comes from a second provider on the same source.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/common/utils/callback.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/rules/bundle/bundle.hpp"
#include "core/kernel/rules/tests/archive_util.hpp"
#include "core/kernel/rules/provider/provider.hpp"
#include "core/kernel/rules/provider/qtb.hpp"
#include "core/kernel/rules/provider/rule_set.hpp"
#include "core/kernel/rules/tests/rule_test_util.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/log/tests/recorder.hpp"

extern char** environ;

#include "testsupport/ports.hpp"

namespace ostrel::rules::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using constant::provider::RuleProviderPtr;
using testing::Ip;
using testing::ParseLine;

// --- test scaffolding -------------------------------------------------------------

std::string MakeTempDir(const char* tag) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
  // On failure the result is an empty string.
  std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  // Written aside and renamed, so a watcher never sees half a file.
  const std::string tmp = path + ".tmp";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. That has
  // to happen before the rename, or the new name could show a file that is not fully written.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  fs::rename(tmp, path);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which lets callers poll a log that does
  // not exist yet.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path is kept in a function static because SetPathFunc is handed a plain function,
// CachePathFunc, which cannot capture anything.
std::string& CachePath() {
  static std::string p;
  return p;
}
std::string CachePathFunc() { return CachePath(); }

// The routing engine as the rule sets see it: a provider map and the
// rule-update callbacks.
class FakeTunnel final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, RuleProviderPtr> RuleProviders() const override {
    // The readers return copies made under the lock, so a caller can go on using a provider while
    // Set swaps the map.
    std::lock_guard<std::mutex> g(mu_);
    return providers_;
  }
  RuleProviderPtr RuleProvider(const std::string& name) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = providers_.find(name);
    // An unknown name gives a null pointer. RuleSetRule relies on this for a set that was never
    // configured and for one taken away later.
    return it == providers_.end() ? nullptr : it->second;
  }
  utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }
  void Set(std::map<std::string, RuleProviderPtr> p) {
    // Replaces the whole map instead of adding to it, so Set({}) removes the providers that were
    // there before.
    std::lock_guard<std::mutex> g(mu_);
    providers_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, RuleProviderPtr> providers_;
  utils::Callback<RuleProviderPtr> callback_;
};

// One home directory and cache file for the whole program.
class Env : public ::testing::Environment {
 public:
  // Runs once before the first test. The home directory also decides which paths a provider may
  // use: ConfigurationErrors expects paths outside it to be refused, which is why the tests keep
  // their files below it.
  void SetUp() override {
    home_ = MakeTempDir("rules-provider");
    CachePath() = home_ + "/cache.db";
    cachefile::SetPathFunc(&CachePathFunc);
    constant::KernelPaths().SetHomeDir(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  static const std::string& Home() { return home_; }

 private:
  // Static, because the fixtures read it through Home() without having the Env object, which
  // belongs to the test framework.
  static inline std::string home_;
};
// Registered during static initialisation, so it is in place before the tests are run. The
// framework takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Polls every 50 ms until the condition holds or the limit has passed. It asks once more after the
// limit, so a change that came during the last sleep still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Goes through the same two steps for every provider here: YAML text to a value, then the value to
// a provider. A YAML error is returned as it is with a null provider. ParseRule is handed in for
// classical sets, MakeBundleFile for content that comes out of an archive.
errors::Result<RuleProviderPtr> Parse(const std::string& name, const std::string& yaml) {
  auto [v, e] = structure::ParseYAML(yaml);
  if (e) return {nullptr, e};
  return ParseRuleProvider(name, v, rules::ParseRule, bundle::MakeBundleFile);
}

// Matches with only the host set and an empty helper, so no address can be resolved and the answer
// comes from the name alone.
bool HostIn(constant::provider::RuleProvider& p, const char* host) {
  constant::Metadata m;
  m.Host = host;
  return p.Match(m, {});
}

// The counterpart for addresses: only the destination address is set, and the host stays empty.
bool IpIn(constant::provider::RuleProvider& p, const char* ip) {
  constant::Metadata m;
  m.DstIP = Ip(ip);
  return p.Match(m, {});
}

// Installs a fresh tunnel before the test makes any provider and removes it afterwards, so
// providers of one test cannot be found from the next. The directory carries the test's name,
// which keeps equal file names in different tests apart.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<FakeTunnel>();
    SetTunnel(tunnel_);
    dir_ = Env::Home() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  void TearDown() override { SetTunnel(nullptr); }
  std::shared_ptr<FakeTunnel> tunnel_;
  std::string dir_;
};

// --- content formats ---------------------------------------------------------------

using Entries = std::vector<std::string>;

// The entries a content parse hands to its store, in order.
Entries Collect(RuleFormat format, std::string_view content, Error* err = nullptr) {
  struct Recorder final : RuleStrategy {
    std::vector<std::string> entries;
    bool finished = false;
    RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
    std::int64_t Count() const override { return static_cast<std::int64_t>(entries.size()); }
    void FinishInsert() override { finished = true; }
    // The entry arrives as a view, so it is copied into a string that outlives the call.
    void Insert(std::string_view e) override { entries.emplace_back(e); }
    bool Match(constant::Metadata&, const RuleMatchHelper&) const override { return false; }
    void Reset() override { entries.clear(); }
  } r;
  Error e = ParseContent(content, format, r);
  // Assigned on success too, so the caller's Error ends up empty when the parse went well.
  if (err) *err = e;
  return r.entries;
}

TEST(Content, Text) {
  // Covers both comment signs, Windows line ends, a blank line and a last line without a break: of
  // five lines only the two names are left.
  EXPECT_EQ(Collect(RuleFormat::TextRule, "a.com\r\n# note\r\n// note\r\n\r\nb.com"), (Entries{"a.com", "b.com"}));
  EXPECT_EQ(Collect(RuleFormat::TextRule, "  a.com \t\n\n"), (Entries{"a.com"}));
  EXPECT_EQ(Collect(RuleFormat::TextRule, ""), Entries{});
}

TEST(Content, Yaml) {
  struct Case {
    const char* content;
    Entries want;
    const char* error;
  };
  // The rows with a flow list differ by one line break. "payload: [a.com]" without a break is
  // reported as having no payload field, while the same line with a break gives no entries and no
  // error. Empty content is no error either, and a list item that is not a scalar is passed over
  // without stopping the ones after it.
  const Case cases[] = {
      {"payload:\n  - 'a.com'\n  - b.com\n", {"a.com", "b.com"}, ""},
      {"name: x\npayload:\n  - 'a.com'\n  - b.com\n", {"a.com", "b.com"}, ""},
      {"rules:\n  - 'a.com'\n  - b.com\n", {"a.com", "b.com"}, ""},
      {"# head\n\npayload:\n  # inner\n  - a.com # trailing\n\n  - \"b.com\"\n", {"a.com", "b.com"}, ""},
      {"payload:\n  - a.com\n  - b.com", {"a.com", "b.com"}, ""},  // the last line may lack its break
      {"payload:\n", {}, ""},
      {"payload:\n  - [not, scalar]\n  - ok.com\n  -\n", {"ok.com"}, ""},
      {"payload: [a.com]", {}, "file must have a `payload` field"},
      {"payload: [a.com]\n", {}, ""},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    Error err;
    EXPECT_EQ(Collect(RuleFormat::YamlRule, c.content, &err), c.want) << c.content;
    EXPECT_EQ(err.Text(), c.error) << c.content;
  }
}

// Simple items under a bare head are read without the YAML decoder; the
// same line under a head the shortcut does not take ("payload: " with a
// blank) must give the same entries.
TEST(Content, YamlShortcutAgreesWithTheDecoder) {
  // These lines are picked where the raw text and its YAML value may differ: quotes and escapes,
  // trailing comments, nulls, numbers, anchors, tags, block scalars, flow lists, a dash without a
  // blank, and lines that are no list item at all. A change to the shortcut that accepts one more
  // spelling should be matched by a line here.
  const char* lines[] = {
      "  - a.com",       "  - 'a.com'",      "  - \"a.com\"",     "- a.com",          "      - +.a.com  ",
      "  - *.a.com",     "  - '*.a.com'",    "  - a*b.com",       "  - -a.com",       "  - 10.0.0.0/8",
      "  - 1e5",         "  - 0x1F",         "  - true",          "  - null",         "  - NULL",
      "  - ~",           "  - ''",           "  -",               "  - a.com # c",    "  - a.com\r",
      "  - 'a''b'",      "  - [x]",          "  - {a: b}",        "  -a.com",         "\t- a.com",
      "  - a:b",         "  - a: b",         "  - 'x' y",         "  - \"a\\x41\"", "  - &anchor a",
      "  - !!str 12",    "  - >",            "  - |",             "  - a.com,b.com",  "  - 'unterminated",
      "other: x",        "payload: [z.com]", "  - _a_.com",       "  - 12:30",        "  - .5",
  };
  for (const char* line : lines) {
    for (const char* head : {"payload:", "rules:"}) {
      Error fastErr, slowErr;
      const std::string body = std::string(line) + "\n";
      // The two texts differ only by the blank after the head, so any difference in entries or
      // error comes from the way they were read and not from the content.
      const Entries fast = Collect(RuleFormat::YamlRule, std::string(head) + "\n" + body, &fastErr);
      const Entries slow = Collect(RuleFormat::YamlRule, std::string(head) + " \n" + body, &slowErr);
      EXPECT_EQ(fast, slow) << head << " / " << line;
      EXPECT_EQ(fastErr.Text(), slowErr.Text()) << line;
    }
  }
}

// No Reset or FinishInsert is called here, unlike in DomainQtb, which fills its store by hand. The
// store must be ready to match as soon as ParseContent returns.
TEST(Content, DomainEntries) {
  DomainStrategy s;
  ASSERT_FALSE(ParseContent("a.com\n10.0.0.0/8\n+.b.com\na.com\n", RuleFormat::TextRule, s));
  EXPECT_EQ(s.Count(), 3);  // the prefix is refused, the repeat is counted
  constant::Metadata m;
  m.Host = "x.b.com";
  EXPECT_TRUE(s.Match(m, {}));
  m.SniffHost = "a.com";
  m.Host = "nothing.net";
  EXPECT_TRUE(s.Match(m, {}));  // the sniffed name wins
}

TEST(Content, IpcidrEntries) {
  IpcidrStrategy s;
  ASSERT_FALSE(ParseContent("payload:\n  - 10.0.0.0/8\n  - not-an-ip\n  - 2001:db8::/32\n", RuleFormat::YamlRule, s));
  // Of the three items "not-an-ip" is dropped without failing the parse, which leaves one IPv4 and
  // one IPv6 prefix.
  EXPECT_EQ(s.Count(), 2);
  int resolves = 0;
  constant::Metadata m;
  constant::RuleMatchHelper helper;
  // Stands in for name resolution by writing the address into the Metadata being matched. It
  // starts without a destination address, so the match can only succeed through this callback.
  helper.ResolveIP = [&] {
    ++resolves;
    m.DstIP = Ip("10.2.3.4");
  };
  EXPECT_TRUE(s.Match(m, helper));
  EXPECT_EQ(resolves, 1);
}

TEST(Content, ClassicalEntries) {
  ClassicalStrategy s(rules::ParseRule);
  ASSERT_FALSE(ParseContent("DOMAIN,a.com\nMATCH\nRULE-SET,x\nSUB-RULE,(NETWORK,tcp)\nBOGUS,x\nDST-PORT,443\n",
                            RuleFormat::TextRule, s));
  // Six lines go in and two stay: DOMAIN and DST-PORT. MATCH, RULE-SET and SUB-RULE are refused
  // inside a set, as is the unknown BOGUS, and none of them makes the parse fail. The entries
  // carry no target, since that belongs to the rule that uses the set.
  EXPECT_EQ(s.Count(), 2);
  constant::Metadata m;
  m.Host = "a.com";
  EXPECT_TRUE(s.Match(m, {}));
  // The host now misses the DOMAIN entry, so the next match can only come from port 443. With port
  // 80 neither entry applies.
  m.Host = "b.com";
  m.DstPort = 443;
  EXPECT_TRUE(s.Match(m, {}));
  m.DstPort = 80;
  EXPECT_FALSE(s.Match(m, {}));
}

// --- the factory -------------------------------------------------------------------

TEST_F(Providers, ConfigurationErrors) {
  struct Case {
    const char* yaml;
    const char* error;  // prefix
  };
  // "Domain" with a capital is refused, so behaviour names are compared by exact case. Both an
  // absolute path elsewhere and a relative one that climbs out with ".." fail the check against
  // the home directory.
  const Case cases[] = {
      {"{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
      {"{type: file, behavior: Domain, path: a.txt}", "unsupported behavior type: Domain"},
      {"{type: file, behavior: domain, format: json, path: a.txt}", "unsupported format type: json"},
      {"{type: file, behavior: domain, path: /etc/passwd}", "path is not subpath of home directory or SAFE_PATHS"},
      {"{type: http, behavior: domain, url: 'http://127.0.0.1/', path: ../../outside}",
       "path is not subpath of home directory or SAFE_PATHS"},
  };
  for (const Case& c : cases) {
    auto [p, err] = Parse("x", c.yaml);
    ASSERT_TRUE(err) << c.yaml;
    // rfind with position 0 can only find the text at the very start, so this compares a prefix.
    // What follows it, such as the path itself, is left open.
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << c.yaml << ": " << err.Text();
  }
}

TEST_F(Providers, Inline) {
  auto [p, err] = Parse("in", "{type: inline, behavior: domain, payload: [a.com, '', '+.b.com'], format: text}");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->VehicleType(), constant::provider::VehicleType::Inline);
  // Two, though the payload has three items: the empty string is not a usable domain entry. The
  // JSON below still lists all three, as it shows the payload as written and not the rules made
  // from it.
  EXPECT_EQ(p->Count(), 2);
  EXPECT_FALSE(p->Initial());
  EXPECT_TRUE(HostIn(*p, "a.com"));
  EXPECT_TRUE(HostIn(*p, "c.b.com"));
  const auto before = std::static_pointer_cast<InlineProvider>(p)->UpdatedAt();
  // The comparison below is strict, so the clock has to move on between the two readings.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(p->Update());
  EXPECT_GT(std::static_pointer_cast<InlineProvider>(p)->UpdatedAt(), before);
  const auto j = ProviderJSON(*p);
  EXPECT_EQ(j["behavior"], "Domain");
  EXPECT_EQ(j["format"], "");
  EXPECT_EQ(j["name"], "in");
  EXPECT_EQ(j["ruleCount"], 2);
  EXPECT_EQ(j["type"], "Rule");
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_EQ(j["payload"].size(), 3u);
  // The order of the keys is part of what is checked, and it is not alphabetical, so the JSON type
  // has to keep the order of insertion.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
}

// --- file providers ----------------------------------------------------------------

std::string DomainQtb(const std::vector<std::string>& patterns) {
  // Builds the binary form of a domain set: the store is reset, filled, finished and only then
  // written out. The count in the header is the number of patterns passed in, so callers should
  // pass patterns that the store accepts.
  DomainStrategy s;
  s.Reset();
  for (const std::string& p : patterns) s.Insert(p);
  s.FinishInsert();
  return WriteQtb(RuleBehavior::Domain, static_cast<std::int64_t>(patterns.size()), WriteDomainSetBin(*s.Set()));
}

TEST_F(Providers, FileInEachFormat) {
  struct Case {
    const char* format;
    const char* behavior;
    std::string content;
    const char* hit;
    const char* miss;
  };
  cidr::IpCidrSet ips;
  ASSERT_FALSE(ips.AddIpCidrForString("10.0.0.0/8"));
  // The prefixes are merged before ToIPSet produces the set that is written into the qtb row
  // below.
  ASSERT_FALSE(ips.Merge());
  // The hit and miss columns also pin the pattern rules: "+.yaml.test" covers names below it,
  // while the plain "text.test" covers only itself, so "a.text.test" is a miss.
  const Case cases[] = {
      {"yaml", "domain", "payload:\n  - '+.yaml.test'\n", "a.yaml.test", "yaml.other"},
      {"text", "domain", "text.test\n", "text.test", "a.text.test"},
      {"qtb", "domain", DomainQtb({"+.qtb.test"}), "x.qtb.test", "qtb.other"},
      {"yaml", "ipcidr", "payload:\n  - 10.0.0.0/8\n", "10.1.1.1", "11.1.1.1"},
      {"qtb", "ipcidr", WriteQtb(RuleBehavior::IPCIDR, 1, WriteIpCidrSet(ips.ToIPSet())), "10.9.9.9", "9.9.9.9"},
      {"text", "classical", "DOMAIN-SUFFIX,classic.test\nIP-CIDR,10.0.0.0/8\n", "a.classic.test", "classic.other"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string file = dir_ + "/set" + std::to_string(i++);
    WriteFile(file, c.content);
    auto [p, err] =
        Parse("p", std::string("{type: file, behavior: ") + c.behavior + ", format: " + c.format + ", path: " + file + "}");
    ASSERT_FALSE(err) << err.Text();
    // Parsing the configuration reads no content. The count stays at zero until Initial has loaded
    // the file.
    EXPECT_EQ(p->Count(), 0);
    ASSERT_FALSE(p->Initial()) << c.format << "/" << c.behavior;
    EXPECT_GT(p->Count(), 0);
    // Only the ipcidr rows hold addresses in hit and miss; the domain and classical rows hold host
    // names. The same flag tells whether ToIpCidr should find an address set behind the provider.
    const bool ip = std::string_view(c.behavior) == "ipcidr";
    EXPECT_TRUE(ip ? IpIn(*p, c.hit) : HostIn(*p, c.hit)) << c.format << "/" << c.behavior;
    EXPECT_FALSE(ip ? IpIn(*p, c.miss) : HostIn(*p, c.miss)) << c.format << "/" << c.behavior;
    EXPECT_EQ(ToIpCidr(p->Strategy()) != nullptr, ip);
  }
}

TEST_F(Providers, QtbForClassicalFailsEveryLoad) {
  const std::string file = dir_ + "/c.qtb";
  WriteFile(file, DomainQtb({"a.com"}));
  auto [p, err] = Parse("c", "{type: file, behavior: classical, format: qtb, path: " + file + "}");
  // The combination passes the configuration check; the mismatch is reported only when the content
  // is loaded. The file itself is a valid domain set, so the failure is due to the behaviour asked
  // for.
  ASSERT_FALSE(err);
  const Error e = p->Initial();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("invalid format"), std::string::npos) << e.Text();
}

TEST_F(Providers, PayloadAnswersUntilTheFirstLoad) {
  const std::string file = dir_ + "/later.txt";
  auto [p, err] = Parse("p", "{type: file, behavior: domain, format: text, path: " + file + ", payload: [early.test]}");
  ASSERT_FALSE(err);
  // The file does not exist yet and Initial has not been called, so the answer can only come from
  // the configured payload, which also makes up the count of one.
  EXPECT_TRUE(HostIn(*p, "early.test"));
  EXPECT_EQ(p->Count(), 1);
  const auto j = ProviderJSON(*p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Unlike an inline provider, a file provider does not list its payload in the JSON, even when
  // one is configured.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType", "updatedAt"}));
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");  // never loaded
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_EQ(j["format"], "TextRule");
  WriteFile(file, "late.test\n");
  ASSERT_FALSE(p->Initial());
  // The first load replaces the payload entries and does not add to them.
  EXPECT_FALSE(HostIn(*p, "early.test"));
  EXPECT_TRUE(HostIn(*p, "late.test"));
}

TEST_F(Providers, FileReloadsWhenItChanges) {
  const std::string file = dir_ + "/watched.txt";
  WriteFile(file, "one.test\n");
  auto [p, err] = Parse("w", "{type: file, behavior: domain, format: text, path: " + file + "}");
  ASSERT_FALSE(err);
  // Callbacks run in tasks of their own, possibly after Close: they compare
  // against a copy of the address, never against p itself.
  auto updates = std::make_shared<std::atomic<int>>(0);
  const constant::provider::RuleProvider* watched = p.get();
  // The callback owns a share of the counter, so a task that runs late still has a valid object to
  // count in. Comparing the address keeps updates of other providers out of the count.
  auto closer = tunnel_->RuleUpdateCallback().Register([updates, watched](RuleProviderPtr got) {
    if (got.get() == watched) ++*updates;
  });
  ASSERT_FALSE(p->Initial());
  ASSERT_TRUE(HostIn(*p, "one.test"));

  WriteFile(file, "two.test\n");
  EXPECT_TRUE(Eventually([&] { return HostIn(*p, "two.test"); })) << "the change was not picked up";
  // Checked after the new name has appeared: a reload puts a new set in place of the old one, so
  // "one.test" is gone by then.
  EXPECT_FALSE(HostIn(*p, "one.test"));
  // The first load and the change.
  EXPECT_TRUE(Eventually([&] { return updates->load() >= 2; }));

  // Content that does not parse keeps the rules in force.
  const std::string qfile = dir_ + "/watched.qtb";
  WriteFile(qfile, DomainQtb({"q.test"}));
  auto [q, qerr] = Parse("wq", "{type: file, behavior: domain, format: qtb, path: " + qfile + "}");
  ASSERT_FALSE(qerr);
  ASSERT_FALSE(q->Initial());
  {
    // The recorder is set up before the file is written, so the error line cannot be logged before
    // anyone listens. Its scope ends with the block.
    log::testing::Recorder rec;
    WriteFile(qfile, "garbage");
    ASSERT_TRUE(rec.WaitFor("[Provider] wq pull error", 10s)) << "the change was not picked up";
  }
  EXPECT_TRUE(HostIn(*q, "q.test"));
  // A failed load must not end the watching: correct content written afterwards is still picked
  // up.
  WriteFile(qfile, DomainQtb({"q2.test"}));
  EXPECT_TRUE(Eventually([&] { return HostIn(*q, "q2.test"); }));

  // A dropped provider stops watching: no callback for it any more. One
  // still watching the same file shows when the dropped one would have
  // reloaded: it takes two changes one after the other.
  auto [live, liveErr] = Parse("w2", "{type: file, behavior: domain, format: text, path: " + file + "}");
  ASSERT_FALSE(liveErr);
  ASSERT_FALSE(live->Initial());
  // The live provider was created while p still existed, so it cannot share p's address, and its
  // own reloads do not move this counter.
  const int before = updates->load();
  // A weak pointer shows when the last owner has let go without keeping the provider alive itself.
  // The file changes must come after that point, or a reload still under way could count.
  std::weak_ptr<constant::provider::RuleProvider> weak = p;
  p.reset();
  // A callback task still running may hold it a moment longer.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
  for (const char* next : {"three.test", "four.test"}) {
    WriteFile(file, std::string(next) + "\n");
    EXPECT_TRUE(Eventually([&] { return HostIn(*live, next); })) << next;
  }
  EXPECT_EQ(updates->load(), before);
  closer.Close();
}


TEST_F(Providers, FirstContentFromTheBundle) {
  // The archive lies in the home directory, and path-in-bundle names the member inside it. The
  // provider's own file does not exist, so the first load has to take its content from there.
  testing::Write7z(Env::Home() + "/BundleQTB.7z", {{"sets/bundled.qtb", DomainQtb({"+.bundled.test"})}});
  const std::string file = dir_ + "/bundled.qtb";
  auto [p, err] = Parse("b", "{type: file, behavior: domain, format: qtb, path: " + file +
                                 ", path-in-bundle: sets/bundled.qtb}");
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Initial());
  EXPECT_TRUE(HostIn(*p, "a.bundled.test"));
  // The member was copied to the provider's file.
  EXPECT_EQ(ReadFile(file), DomainQtb({"+.bundled.test"}));

  auto [missing, merr] = Parse("m", "{type: file, behavior: domain, format: qtb, path: " + dir_ +
                                        "/none.qtb, path-in-bundle: sets/none.qtb}");
  ASSERT_FALSE(merr);
  // Neither the file nor the member exists, so the first load has nothing to read and reports an
  // error, although the configuration was accepted.
  EXPECT_TRUE(missing->Initial());
  // The home directory is shared by all tests of the program, so the archive is removed again and
  // later tests do not find it.
  std::filesystem::remove(Env::Home() + "/BundleQTB.7z");
}

// --- RULE-SET ----------------------------------------------------------------------

TEST_F(Providers, RuleSetRule) {
  auto [dom, e1] = Parse("dom", "{type: inline, behavior: domain, payload: ['+.example.com']}");
  auto [ips, e2] = Parse("ips", "{type: inline, behavior: ipcidr, payload: ['192.168.0.0/16']}");
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  // The rules below hold only the name of their set and look it up through the tunnel, so the map
  // has to be filled before the first match.
  tunnel_->Set({{"dom", dom}, {"ips", ips}});

  auto [r, err] = ParseLine("RULE-SET,dom,Proxy");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ(r->Payload(), "dom");
  EXPECT_EQ(r->ProviderNames(), (std::vector<std::string>{"dom"}));
  constant::Metadata m;
  m.Host = "www.example.com";
  EXPECT_EQ(r->Match(m, {}).Target, "Proxy");

  // A provider that is not configured never matches.
  auto [none, nerr] = ParseLine("RULE-SET,gone,Proxy");
  // An unknown set is no parse error, as the name is looked up only when matching.
  ASSERT_FALSE(nerr);
  const auto nr = none->Match(m, {});
  EXPECT_FALSE(nr.Matched);
  EXPECT_EQ(nr.Target, "");

  // Resolution only without no-resolve.
  int resolves = 0;
  constant::Metadata named;
  named.Host = "lan.host";
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&] {
    ++resolves;
    named.DstIP = Ip("192.168.3.4");
  };
  // This rule has to go first: the one after it resolves the name and leaves the address in the
  // same Metadata, and from then on a match would need no resolving at all.
  auto [noRes, e3] = ParseLine("RULE-SET,ips,Proxy,no-resolve");
  ASSERT_FALSE(e3);
  EXPECT_FALSE(noRes->Match(named, helper).Matched);
  EXPECT_EQ(resolves, 0);
  auto [res, e4] = ParseLine("RULE-SET,ips,Proxy");
  ASSERT_FALSE(e4);
  EXPECT_TRUE(res->Match(named, helper).Matched);
  EXPECT_EQ(resolves, 1);

  // "src" tests the source address; the metadata reads as before afterwards.
  auto [src, e5] = ParseLine("RULE-SET,ips,Proxy,src");
  ASSERT_FALSE(e5);
  constant::Metadata conn;
  conn.SrcIP = Ip("192.168.1.9");
  conn.SrcPort = 5555;
  conn.DstIP = Ip("8.8.8.8");
  conn.DstPort = 53;
  conn.SrcGeoIP = {"lan"};
  EXPECT_TRUE(src->Match(conn, helper).Matched);
  EXPECT_EQ(conn.SrcIP, Ip("192.168.1.9"));
  EXPECT_EQ(conn.DstIP, Ip("8.8.8.8"));
  EXPECT_EQ(conn.SrcPort, 5555);
  EXPECT_EQ(conn.DstPort, 53);
  EXPECT_EQ(conn.SrcGeoIP, std::vector<std::string>{"lan"});
  EXPECT_FALSE(res->Match(conn, {}).Matched);  // the destination is not in the set

  // As matchers for the DNS settings.
  auto asSet = std::static_pointer_cast<RuleSet>(r);
  // The same rule object also answers for a bare name or address, without any Metadata from the
  // caller.
  EXPECT_TRUE(asSet->MatchDomain("a.example.com"));
  EXPECT_FALSE(asSet->MatchDomain("example.org"));
  EXPECT_TRUE(NewRuleSet("ips", "x", false, true)->MatchIp(Ip("192.168.0.1")));
  EXPECT_FALSE(NewRuleSet("ips", "x", false, true)->MatchIp(Ip("10.0.0.1")));

  // The rule follows the provider map as it changes.
  tunnel_->Set({});
  // The host is the one that matched before, and r is the same object. It stops matching once the
  // map is empty, so the rule keeps no provider from an earlier match.
  m.Host = "www.example.com";
  EXPECT_FALSE(r->Match(m, {}).Matched);

  // Classical rule sets refuse RULE-SET entries.
  ClassicalStrategy cs(rules::ParseRule);
  cs.Insert("RULE-SET,dom");
  EXPECT_EQ(cs.Count(), 0);
}

// --- HTTP providers against nginx ---------------------------------------------------

using testsupport::FreePort;
bool CanConnect(int port) { return testsupport::PortAccepts(port); }

// nginx in the foreground with its own prefix, serving dir/www.
class Nginx {
 public:
  std::string Start(const std::string& dir) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return "nginx is missing (scripts/setup.sh installs it)";
    dir_ = dir;
    port_ = FreePort();
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/logs");
    std::ostringstream conf;
    // Started as root, nginx would hand its workers to another user, who could not enter the
    // temporary directory, since mkdtemp opens it to its owner only.
    if (::getuid() == 0) conf << "user root;\n";
    // Logs, pid file and temporary paths all point below dir_, so nothing is written to the
    // system's own nginx directories. The log format puts the status first, then the path between
    // blanks, then the If-None-Match header in brackets; Requests and the ETag test depend on this
    // layout.
    conf << "worker_processes 1;\nerror_log " << dir_ << "/logs/error.log;\npid " << dir_ << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  log_format t '$status $request_uri [$http_if_none_match]';\n"
         << "  access_log " << dir_ << "/logs/access.log t;\n"
         << "  client_body_temp_path " << dir_ << "/tmp-body;\n  proxy_temp_path " << dir_ << "/tmp-proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/tmp-fcgi;\n  uwsgi_temp_path " << dir_ << "/tmp-uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/tmp-scgi;\n  default_type text/plain;\n"
         << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_ << "/www; }\n}\n";
    WriteFile(dir_ + "/nginx.conf", conf.str());
    // With "daemon off;" nginx stays the direct child instead of forking away, so pid_ is the
    // process that Stop signals and waits for.
    std::vector<std::string> args = {"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ) != 0) return "spawn failed";
    // A successful spawn says nothing about the configuration or the port, so readiness is tested
    // by connecting. If that takes more than 20 seconds, the error log becomes the message.
    if (!Eventually([this] { return CanConnect(port_); }, 20s)) return "nginx did not start: " + ReadFile(dir_ + "/logs/error.log");
    return "";
  }
  void Stop() {
    // May be called repeatedly. pid_ is zero before a start and after a stop, so a test that stops
    // the server itself does not disturb TearDown or the destructor.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  ~Nginx() { Stop(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Www(const std::string& name) const { return dir_ + "/www/" + name; }
  // Access log lines for the path.
  std::vector<std::string> Requests(const std::string& path) const {
    // A line reads like "200 /list.txt [-]". Searching with a blank on both sides finds the whole
    // path only, so "/list.txt" does not also find "/list.txt2".
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ + "/logs/access.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + path + " ") != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

class HttpProviders : public Providers {
 protected:
  void SetUp() override {
    // The base comes first because it sets dir_, below which nginx is placed.
    Providers::SetUp();
    const std::string err = nginx_.Start(dir_ + "/nginx");
    ASSERT_EQ(err, "");
    // The setting is global to the program, so TearDown switches it off again for tests that do
    // not expect conditional requests.
    constant::EditSettings(&constant::Settings::ETagSupport, true);
  }
  void TearDown() override {
    constant::EditSettings(&constant::Settings::ETagSupport, false);
    nginx_.Stop();
    Providers::TearDown();
  }
  // The extra text is placed inside the YAML map just before its closing brace, so it has to begin
  // with a comma, as in ", interval: 1".
  errors::Result<RuleProviderPtr> Http(const std::string& name, const std::string& urlPath,
                                         const std::string& extra = "") {
    return Parse(name, "{type: http, behavior: domain, format: text, url: '" + nginx_.Url(urlPath) + "'" + extra + "}");
  }
  Nginx nginx_;
};

TEST_F(HttpProviders, DownloadsAndCaches) {
  WriteFile(nginx_.Www("list.txt"), "http.test\n");
  auto [p, err] = Http("h", "/list.txt");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->VehicleType(), constant::provider::VehicleType::HTTP);
  ASSERT_FALSE(p->Initial());
  EXPECT_TRUE(HostIn(*p, "http.test"));
  // Without a path the content is kept under "rules", named by the URL's MD5.
  const std::string cached = constant::KernelPaths().GetPathByHash("rules", nginx_.Url("/list.txt"));
  EXPECT_EQ(cached.rfind(Env::Home() + "/rules/", 0), 0u) << cached;
  // The cached copy is byte for byte what the server sent, not a form written out from the parsed
  // rules.
  EXPECT_EQ(ReadFile(cached), "http.test\n");
  const auto j = ProviderJSON(*p);
  EXPECT_EQ(j["vehicleType"], "HTTP");
  EXPECT_EQ(j["format"], "TextRule");
  EXPECT_EQ(j["ruleCount"], 1);
  EXPECT_NE(j["updatedAt"], "0001-01-01T00:00:00Z");
}

TEST_F(HttpProviders, ETagMakesTheRefreshConditional) {
  WriteFile(nginx_.Www("etag.txt"), "etag.test\n");
  auto [p, err] = Http("e", "/etag.txt", ", path: " + dir_ + "/etag-cache.txt");
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Initial());
  // A reply of "not modified" is a success: Update returns no error and the rules stay in place.
  ASSERT_FALSE(p->Update());
  // nginx may write its log line after the client already has the reply, so the log is polled
  // before it is read.
  ASSERT_TRUE(Eventually([&] { return nginx_.Requests("/etag.txt").size() >= 2; }, 10s));
  auto reqs = nginx_.Requests("/etag.txt");
  EXPECT_EQ(reqs[0].rfind("200 ", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("304 ", 0), 0u) << reqs[1];
  // nginx logs a missing header as "-", so "[-]" would mean that the second request was sent
  // without a tag.
  EXPECT_EQ(reqs[1].find("[-]"), std::string::npos) << "no If-None-Match sent: " << reqs[1];
  EXPECT_TRUE(HostIn(*p, "etag.test"));

  // New content has a new tag and is loaded: nginx's tag holds the mtime
  // in seconds and the size, and the size differs.
  WriteFile(nginx_.Www("etag.txt"), "etag2.test\n");
  ASSERT_FALSE(p->Update());
  // "etag.test" and its line break make 10 bytes, "etag2.test" makes 11, so the tag differs even
  // when both files were written in the same second.
  EXPECT_TRUE(HostIn(*p, "etag2.test"));
  EXPECT_FALSE(HostIn(*p, "etag.test"));
}

TEST_F(HttpProviders, SizeLimitAndBrokenDownloadsKeepTheOldRules) {
  WriteFile(nginx_.Www("small.txt"), "small.test\n");
  auto [p, err] = Http("s", "/small.txt", ", size-limit: 64, path: " + dir_ + "/small-cache.txt");
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Initial());
  ASSERT_TRUE(HostIn(*p, "small.test"));

  // Grown past the limit: refused, the old set stays.
  std::string big;
  // Ten lines of 15 bytes and ten of 16 make 310 bytes, well over the limit of 64, while the first
  // version had 11.
  for (int i = 0; i < 20; ++i) big += "host" + std::to_string(i) + ".big.test\n";
  ASSERT_GT(big.size(), 64u);
  WriteFile(nginx_.Www("small.txt"), big);
  EXPECT_TRUE(p->Update());
  // The failed update leaves the old set in force, and nothing of the oversized list gets in, not
  // even its first entries.
  EXPECT_TRUE(HostIn(*p, "small.test"));
  EXPECT_FALSE(HostIn(*p, "host1.big.test"));

  // Gone: the error is reported and the old set stays.
  fs::remove(nginx_.Www("small.txt"));
  const Error gone = p->Update();
  ASSERT_TRUE(gone);
  EXPECT_NE(gone.Text().find("404"), std::string::npos) << gone.Text();
  EXPECT_TRUE(HostIn(*p, "small.test"));

  // Server down.
  nginx_.Stop();
  // With the server stopped there is no reply at all, which is reported like the other failures
  // and again leaves the rules alone.
  EXPECT_TRUE(p->Update());
  EXPECT_TRUE(HostIn(*p, "small.test"));

  // A first download over the limit fails; the payload entries stay.
  auto [q, qerr] = Http("q", "/small.txt", ", size-limit: 4, payload: [fallback.test], path: " + dir_ + "/q.txt");
  ASSERT_FALSE(qerr);
  EXPECT_TRUE(q->Initial());
  EXPECT_TRUE(HostIn(*q, "fallback.test"));
}

TEST_F(HttpProviders, IntervalRefresh) {
  WriteFile(nginx_.Www("tick.txt"), "tick1.test\n");
  auto [p, err] = Http("t", "/tick.txt", ", interval: 1, path: " + dir_ + "/tick-cache.txt");
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Initial());
  ASSERT_TRUE(HostIn(*p, "tick1.test"));
  // Another size: nginx's tag changes within the same second.
  WriteFile(nginx_.Www("tick.txt"), "tick-two.test\n");
  // No Update is called here, so the new name can only come from the provider's own refresh, which
  // runs every second.
  EXPECT_TRUE(Eventually([&] { return HostIn(*p, "tick-two.test"); }));
  // Closing stops the refresh. A provider still open on the same file shows
  // when the closed one would have had its turn: it takes two changes one
  // after the other, and between the first write and its second load lies
  // more than an interval, in which a running loop would have taken one.
  std::static_pointer_cast<RuleSetProvider>(p)->Close();
  // The second provider has a cache file of its own. With a shared one, the probe's downloads
  // would change the file behind the closed provider.
  auto [probe, probeErr] = Http("t2", "/tick.txt", ", interval: 1, path: " + dir_ + "/tick2-cache.txt");
  ASSERT_FALSE(probeErr);
  ASSERT_FALSE(probe->Initial());
  // The sizes go from 14 to 11 to 15 bytes, so each version has a tag of its own even if two of
  // them fall into the same second.
  for (const char* next : {"tick3.test", "tick-four.test"}) {
    WriteFile(nginx_.Www("tick.txt"), std::string(next) + "\n");
    EXPECT_TRUE(Eventually([&] { return HostIn(*probe, next); })) << next;
  }
  // Closing ends the refresh but not the answers: the provider goes on matching with the last set
  // it loaded.
  EXPECT_TRUE(HostIn(*p, "tick-two.test"));
  EXPECT_FALSE(HostIn(*p, "tick3.test"));
  EXPECT_FALSE(HostIn(*p, "tick-four.test"));
  // Ends the probe's own refresh before TearDown stops the server it asks.
  std::static_pointer_cast<RuleSetProvider>(probe)->Close();
}

}  // namespace
}  // namespace ostrel::rules::provider
