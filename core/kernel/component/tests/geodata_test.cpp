/*
 * Exercises the geodata code from the bytes up: decoding the two list formats, the matchers built
 * from the records, the loaders and cached matchers that read them from files, and the downloads
 * that fetch those files. Inputs are encoded on the spot with the fixture helpers, and downloads
 * talk to TinyHttp, a server thread inside the test program. GeoFiles gives each test a home
 * directory of its own, but the settings and the matcher caches belong to the whole process, so
 * the fixture sets or clears them around each test.
 */
#include "core/kernel/component/geodata/geodata.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/geodata/download.hpp"
#include "core/kernel/component/geodata/strmatcher/strmatcher.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::geodata {
namespace {

using boost::asio::ip::make_address;
using namespace ostrel::testing::geo;

std::string TempDir() {
  // mkdtemp() writes the final name over the X characters, so this must be a writable array. The
  // returned string is a copy and outlives it.
  char tmpl[] = "/tmp/geodata_test_XXXXXX";
  return ::mkdtemp(tmpl);
}

// ---- proto ----

TEST(GeoProto, DecodesListsAndSkipsUnknownFields) {
  // The list mixes upper and lower case codes and a record of type 0, whose type field is absent
  // from the bytes, so the check for Plain below covers the default.
  std::string list = EncodeSiteList({{"CN", {{2, "example.cn", {"ads"}}, {3, "full.cn", {}}}}, {"us", {{0, "kw", {}}}}});
  PutUint(list, 9, 42);  // an unknown field at the top level
  auto [sites, siteErr] = DecodeGeoSiteList(list);
  ASSERT_FALSE(siteErr);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].CountryCode, "CN");
  ASSERT_EQ(sites[0].Domains.size(), 2u);
  EXPECT_EQ(sites[0].Domains[0].Type, Domain::Domain_);
  EXPECT_EQ(sites[0].Domains[0].Value, "example.cn");
  ASSERT_EQ(sites[0].Domains[0].Attributes.size(), 1u);
  EXPECT_EQ(sites[0].Domains[0].Attributes[0].Key, "ads");
  EXPECT_TRUE(sites[0].Domains[0].Attributes[0].BoolValue);
  EXPECT_EQ(sites[1].Domains[0].Type, Domain::Plain);

  auto [ips, ipErr] = DecodeGeoIPList(EncodeIPList({{"cn", {"1.2.3.0/24", "2001:db8::/32"}}}));
  ASSERT_FALSE(ipErr);
  ASSERT_EQ(ips.size(), 1u);
  ASSERT_EQ(ips[0].Cidr.size(), 2u);
  // The explicit length matters: the address ends in a zero byte, which a plain C string would
  // lose.
  EXPECT_EQ(ips[0].Cidr[0].Ip, std::string("\x01\x02\x03\x00", 4));
  EXPECT_EQ(ips[0].Cidr[0].Prefix, 24u);
  EXPECT_EQ(ips[0].Cidr[1].Ip.size(), 16u);

  // Every cut of a valid list is refused or decodes a prefix of it, never
  // reads past the end.
  for (std::size_t n = 1; n < list.size(); ++n) {
    (void)DecodeGeoSiteList(std::string_view(list).substr(0, n));
  }
  // The unknown field takes the last two bytes, so cutting three reaches one byte into the "us"
  // entry, whose length prefix then claims more than is left. Cutting exactly two would leave a
  // valid list.
  EXPECT_TRUE(DecodeGeoSiteList(std::string_view(list).substr(0, list.size() - 3)).err());
  // A length of 2^32 - 1 with nothing behind it. The sum of position and length must not wrap
  // round and pass the bounds check.
  EXPECT_TRUE(DecodeGeoSiteList(std::string("\x0a\xff\xff\xff\xff\x0f", 6)).err());
}

// ---- matchers ----

std::vector<Domain> Domains(const std::vector<Dom>& in) {
  std::vector<Domain> out;
  for (const auto& d : in) {
    Domain x;
    x.Type = d.type;
    x.Value = d.value;
    for (const auto& a : d.attrs) x.Attributes.push_back({a, true, 0});
    out.push_back(x);
  }
  return out;
}

// True builds the hash-based kind, false the succinct one. A refusal is reported here as a test
// failure, so tests that expect one call the router functions themselves.
router::DomainMatcherPtr Build(bool mph, const std::vector<Dom>& d) {
  auto [m, err] = mph ? router::NewMphMatcherGroup(Domains(d)) : router::NewSuccinctMatcherGroup(Domains(d));
  EXPECT_FALSE(err) << err.Text();
  return m;
}

TEST(GeoSiteMatcher, BothKindsOnTheCommonRecords) {
  const std::vector<Dom> records = {
      {2, "example.com", {}}, {3, "full.org", {}}, {1, "^re[0-9]+\\.net$", {}}, {0, "ads", {}}};
  // One row per rule of the record types. A domain record covers itself and its subdomains but not
  // "badexample.com", a full record covers only the exact name, and the anchored expression
  // rejects "xre1.net". The two kinds differ on "MYADS.io": only the hash kind ignores case for
  // substring records.
  struct Case {
    const char* name;
    bool succinct;
    bool mph;
  } cases[] = {
      {"example.com", true, true},     {"a.example.com", true, true},  {"A.EXAMPLE.COM", true, true},
      {"badexample.com", false, false}, {"example.com.cn", false, false}, {"full.org", true, true},
      {"a.full.org", false, false},     {"re12.net", true, true},       {"xre1.net", false, false},
      {"myads.io", true, true},         {"MYADS.io", false, true},      {"nothing.io", false, false},
  };
  auto s = Build(false, records), m = Build(true, records);
  EXPECT_EQ(s->Count(), 4);
  EXPECT_EQ(m->Count(), 4);
  for (const auto& c : cases) {
    EXPECT_EQ(s->ApplyDomain(c.name), c.succinct) << "succinct " << c.name;
    EXPECT_EQ(m->ApplyDomain(c.name), c.mph) << "mph " << c.name;
  }
}

TEST(GeoSiteMatcher, HashKindEdgeCases) {
  // Only substring and expression records: the placeholder is the sole key.
  auto m = Build(true, {{0, "zzz", {}}, {1, "^q+$", {}}});
  EXPECT_TRUE(m->ApplyDomain("empty___"));
  EXPECT_TRUE(m->ApplyDomain("azzzb"));
  EXPECT_TRUE(m->ApplyDomain("QQQ"));  // lower-cased before the expression
  EXPECT_FALSE(m->ApplyDomain("empty"));

  // The automaton examines only the node it reaches.
  strmatcher::ACAutomaton ac;
  ac.Add("b", strmatcher::Type::Substr);
  ac.Add("dbc", strmatcher::Type::Substr);
  ac.Build();
  EXPECT_FALSE(ac.Match("xbc"));
  EXPECT_TRUE(ac.Match("xb"));
  EXPECT_TRUE(ac.Match("adbc"));

  auto [bad, err] = router::NewMphMatcherGroup(Domains({{7, "x", {}}}));
  EXPECT_EQ(err.Text(), "unsupported domain type 7");
  // The succinct kind skips unknown types.
  EXPECT_FALSE(Build(false, {{7, "x", {}}})->ApplyDomain("x"));
}

TEST(GeoSiteMatcher, HashKindFindsEveryKeyOfALargeTable) {
  // The fixed seed gives the same names in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<Dom> records;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string n;
    // Lengths run from 3 to 42 before the four-character ending, so the keys have 7 to 46
    // characters.
    const int len = 3 + static_cast<int>(rng() % 40);  // crosses every hash branch, up to > 32 bytes
    for (int k = 0; k < len; ++k) n.push_back(static_cast<char>('a' + rng() % 26));
    n += i % 2 ? ".com" : ".net";
    names.push_back(n);
    // One record in three is a full one and the rest are domain records, so both types share the
    // table.
    records.push_back({i % 3 == 0 ? 3 : 2, n, {}});
  }
  auto m = Build(true, records);
  auto s = Build(false, records);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(m->ApplyDomain(names[i])) << names[i];
    ASSERT_TRUE(s->ApplyDomain(names[i])) << names[i];
    // Only the domain records accept a name with "x." in front; those at indexes 0, 3, 6 and so on
    // are full and must refuse it.
    const bool sub = i % 3 != 0;
    ASSERT_EQ(m->ApplyDomain("x." + names[i]), sub) << names[i];
    ASSERT_EQ(s->ApplyDomain("x." + names[i]), sub) << names[i];
    // Without the dot the longer name is no subdomain, so neither record type may accept it.
    ASSERT_FALSE(m->ApplyDomain("x" + names[i]));
  }
}

TEST(GeoSiteMatcher, RegexIsLinearAndRefusesBacktrackingItems) {
  // The two alternatives can split a run of a's in exponentially many ways. A backtracking engine
  // would try them all before it gave up on the final "b", while a linear one reads the 5001
  // characters once.
  auto [re, err] = strmatcher::Regex::Compile("(a|aa)+$");
  ASSERT_FALSE(err);
  EXPECT_FALSE(re->MatchString(std::string(5000, 'a') + "b"));  // no catastrophic backtracking
  EXPECT_TRUE(re->MatchString(std::string(5000, 'a')));
  // MatchString() looks for the pattern anywhere in the text unless an anchor ties it down.
  EXPECT_TRUE(strmatcher::Regex::Compile("b+c").value()->MatchString("aabbbcz"));
  EXPECT_FALSE(strmatcher::Regex::Compile("^b").value()->MatchString("ab"));
  EXPECT_TRUE(strmatcher::Regex::Compile("a|^b").value()->MatchString("xa"));
  // A back-reference cannot be matched in linear time by an automaton, so it must be refused when
  // compiled.
  EXPECT_TRUE(strmatcher::Regex::Compile("(a)\\1").err());
  EXPECT_TRUE(strmatcher::Regex::Compile("(").err());
  // An expression that does not compile makes the whole group fail instead of being left out.
  EXPECT_TRUE(router::NewSuccinctMatcherGroup(Domains({{1, "(", {}}})).err());
}

TEST(GeoIPMatcher, BuildsAndRefusesBadRecords) {
  // The third record is a mapped IPv4 network held as 16 bytes; its prefix 120 is 96 + 24.
  std::vector<CIDR> c = {{CidrBytes("1.2.3.0"), 24}, {CidrBytes("2001:db8::"), 32}, {CidrBytes("::ffff:9.9.9.0"), 120}};
  auto [m, err] = router::NewGeoIPMatcher(c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m->Count(), 3);
  EXPECT_TRUE(m->Match(make_address("1.2.3.200")));
  EXPECT_FALSE(m->Match(make_address("1.2.4.1")));
  EXPECT_TRUE(m->Match(make_address("2001:db8::5")));
  EXPECT_FALSE(m->Match(make_address("9.9.9.9")));  // the mapped record stays IPv6
  EXPECT_TRUE(m->Match(make_address("::ffff:9.9.9.9")));
  auto n = router::NewNotIpMatcherGroup(m);
  // The negated group wraps the first matcher and reports the same count, because only the verdict
  // is turned round.
  EXPECT_EQ(n->Count(), 3);
  EXPECT_FALSE(n->Match(make_address("1.2.3.1")));
  EXPECT_TRUE(n->Match(make_address("8.8.8.8")));

  // Five bytes are neither an IPv4 nor an IPv6 address. The good record in front shows that one
  // bad record is enough to fail the build.
  auto [b1, e1] = router::NewGeoIPMatcher({{CidrBytes("1.2.3.0"), 24}, {std::string(5, '\x01'), 8}});
  EXPECT_EQ(e1.Text(), "error when loading GeoIP: invalid IP: " + std::string(5, '\x01'));
  // The prefix must fit the address length: 33 is too long for 4 bytes here, and 129 for 16 bytes
  // below.
  auto [b2, e2] = router::NewGeoIPMatcher({{CidrBytes("1.2.3.0"), 33}});
  EXPECT_EQ(e2.Text().rfind("error when loading GeoIP: ", 0), 0u) << e2.Text();
  auto [b3, e3] = router::NewGeoIPMatcher({{CidrBytes("2001:db8::"), 129}});
  EXPECT_TRUE(e3);
}

// ---- loaders and the cached matchers ----

class GeoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    constant::KernelPaths().SetHomeDir(dir_);
    constant::SetGeoSiteFileName("GeoSite.dat");
    constant::SetGeoIPFileName("GeoIP.dat");
    constant::EditSettings(&constant::Settings::GeodataLoader, "memconservative");
    constant::EditSettings(&constant::Settings::GeositeMatcher, "succinct");
    // Cached matchers are found by country code, so one left by an earlier test could answer for
    // "cn" from a file that no longer exists.
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  void TearDown() override {
    constant::EditSettings(&constant::Settings::GeodataLoader, "memconservative");
    ClearGeoSiteCache();
    ClearGeoIPCache();
    std::filesystem::remove_all(dir_);
  }
  void Put(const std::string& name, const std::string& data) { WriteFile(dir_ + "/" + name, data); }

  static std::string Sites() {
    return EncodeSiteList({
        {"us", {{2, "us.example", {}}}},
        {"CN", {{2, "baidu.com", {"ads", "cn"}}, {2, "qq.com", {"cn"}}, {3, "exact.cn", {}}, {0, "taobao", {"ads"}}}},
        {"empty", {}},
    });
  }
  static std::string IPs() {
    return EncodeIPList({{"us", {"8.8.8.0/24"}}, {"CN", {"1.2.3.0/24", "2001:db8::/32"}}});
  }
  std::string dir_;
};

TEST_F(GeoFiles, LoadersAgree) {
  Put("GeoSite.dat", Sites());
  Put("GeoIP.dat", IPs());
  for (const char* name : {"standard", "memconservative"}) {
    auto [loader, err] = GetGeoDataLoader(name);
    ASSERT_FALSE(err);
    // The file says "CN" and the calls say "cn" and "Cn": both loaders must ignore the case of the
    // code.
    auto [d, derr] = loader->LoadGeoSite("cn");
    ASSERT_FALSE(derr) << name << derr.Text();
    EXPECT_EQ(d.size(), 4u) << name;
    auto [c, cerr] = loader->LoadGeoIP("Cn");
    ASSERT_FALSE(cerr) << name;
    EXPECT_EQ(c.size(), 2u);
    EXPECT_TRUE(loader->LoadGeoSite("jp").err()) << name;
  }
  // The loaders agree on the data but not on their error texts, so each one's wording is checked
  // separately.
  auto [std_, e0] = GetGeoDataLoader("standard");
  EXPECT_EQ(std_->LoadGeoSite("jp").err().Text(), "list jp not found");
  EXPECT_EQ(std_->LoadGeoIP("jp").err().Text(), "country jp not found");
  EXPECT_FALSE(std_->LoadSiteByBytes(Sites(), "cn").err());
  auto [memc, e1] = GetGeoDataLoader("memconservative");
  EXPECT_EQ(memc->LoadGeoSite("jp").err().Text(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");
  EXPECT_EQ(memc->LoadGeoIP("jp").err().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code jp not found in GeoIP.dat");
  EXPECT_EQ(memc->LoadSiteByBytes(Sites(), "cn").err().Text(), "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(memc->LoadIPByBytes(IPs(), "cn").err().Text(), "memConservative do not support LoadIPByBytes");
  EXPECT_EQ(GetGeoDataLoader("nope").err().Text(), "unable to locate GeoData loader nope");
  EXPECT_FALSE(std_->LoadGeoSite("cn").err());
  // The same loader has just read this file with success. That it now fails shows that it opens
  // the file on each call and keeps no copy.
  std::filesystem::remove(dir_ + "/GeoSite.dat");
  EXPECT_EQ(std_->LoadGeoSite("cn").err().Text().rfind("failed to open file: GeoSite.dat, base error: ", 0), 0u);
}

// A damaged or hostile download: length prefixes that claim far more than
// the file holds. The scanner must not ask for that memory; the load fails.
TEST_F(GeoFiles, MemconservativeRefusesLengthsPastTheEndOfTheFile) {
  struct Case {
    const char* what;
    std::uint64_t entryLen, codeLen;
    std::string code;
  };
  // The first case keeps the code length below the entry length, so comparing the two with each
  // other is not enough; they have to be checked against the file size. The last claims 1000 bytes
  // for an entry that holds only 4: tag, length and the two letters.
  const Case cases[] = {
      {"code length past the end", 1ull << 40, (1ull << 39) + 5, "cn"},
      {"entry length past the end", 1ull << 40, 2, "cn"},
      {"entry of the wanted code cut short", 1000, 2, "cn"},
  };
  auto [memc, e] = GetGeoDataLoader("memconservative");
  ASSERT_FALSE(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 0x0A is the tag of field 1 with a length behind it. It opens the entry in the list and,
    // further down, the code inside the entry, and both list formats share this layout, so one
    // file serves for both loads.
    std::string file = "\x0a";
    PutVarint(file, c.entryLen);
    file += "\x0a";
    PutVarint(file, c.codeLen);
    file += c.code;
    for (const char* name : {"GeoSite.dat", "GeoIP.dat"}) Put(name, file);
    EXPECT_TRUE(memc->LoadGeoSite(c.code).err());
    EXPECT_TRUE(memc->LoadGeoIP(c.code).err());
  }
}

TEST_F(GeoFiles, MemconservativeFallsBackWhenTheCodeIsNotFirst) {
  // The entry's first field is a domain, not the code.
  std::string site;
  std::string dm;
  PutUint(dm, 1, 2);
  PutBytes(dm, 2, "late.cn");
  PutBytes(site, 2, dm);
  PutBytes(site, 1, "cn");
  std::string file;
  PutBytes(file, 1, site);
  Put("GeoSite.dat", file);
  auto [memc, e] = GetGeoDataLoader("memconservative");
  auto [d, err] = memc->LoadGeoSite("CN");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Value, "late.cn");
}

TEST_F(GeoFiles, SiteMatcherKeysAttributesAndNegation) {
  Put("GeoSite.dat", Sites());
  auto [plain, e1] = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(plain->Count(), 4);
  // Comparing pointers proves that the code was trimmed and lower-cased before the cache was
  // asked, since a second build would give another object.
  EXPECT_EQ(LoadGeoSiteMatcher(" CN ").value(), plain);
  EXPECT_EQ(LoadGeoSiteMatcher("cn@ ").value(), plain);  // only blanks after "@"
  auto [neg, e2] = LoadGeoSiteMatcher("!cn");
  ASSERT_FALSE(e2);
  // Negation keeps the count of the list it wraps.
  EXPECT_EQ(neg->Count(), plain->Count());
  EXPECT_TRUE(plain->ApplyDomain("www.baidu.com"));
  EXPECT_FALSE(neg->ApplyDomain("www.baidu.com"));
  EXPECT_TRUE(neg->ApplyDomain("example.org"));

  auto [ads, e3] = LoadGeoSiteMatcher("cn@ADS");
  ASSERT_FALSE(e3);
  EXPECT_EQ(ads->Count(), 2);
  EXPECT_TRUE(ads->ApplyDomain("baidu.com"));
  EXPECT_FALSE(ads->ApplyDomain("qq.com"));
  EXPECT_EQ(LoadGeoSiteMatcher("cn@ ads ").value(), ads);
  // Attributes are combined with "and": the second "cn" is an attribute, not a list, and only
  // baidu.com has both. An attribute that no record carries therefore leaves an empty matcher and
  // not an error.
  auto [both, e4] = LoadGeoSiteMatcher("cn@ads@cn");
  ASSERT_FALSE(e4);
  EXPECT_EQ(both->Count(), 1);
  auto [none, e5] = LoadGeoSiteMatcher("cn@nothing@ads");
  ASSERT_FALSE(e5);
  EXPECT_EQ(none->Count(), 0);
  EXPECT_FALSE(none->ApplyDomain("baidu.com"));

  EXPECT_EQ(LoadGeoSiteMatcher("").err().Text(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("!").err().Text(), "country code could not be empty");
  // The rule is quoted in lower case but with its leading blank, hence the two spaces in the text.
  EXPECT_EQ(LoadGeoSiteMatcher(" @Ads").err().Text(), "empty listname in rule:  @ads");
  EXPECT_TRUE(LoadGeoSiteMatcher("jp").err());

  constant::EditSettings(&constant::Settings::GeodataLoader, constant::NormalizeGeodataLoader("bogus"));
  EXPECT_EQ(LoadGeoSiteMatcher("us").err().Text(), "unable to locate GeoData loader bogus");
  // A failure nobody shared is not kept.
  constant::EditSettings(&constant::Settings::GeodataLoader, constant::NormalizeGeodataLoader("memc"));
  EXPECT_EQ(LoaderName(), "memconservative");
  // The same code failed a moment ago. Had that failure been cached, this load would return it
  // although the loader name is now valid.
  EXPECT_FALSE(LoadGeoSiteMatcher("us").err());

  constant::EditSettings(&constant::Settings::GeositeMatcher, constant::NormalizeGeositeMatcher("other"));
  EXPECT_EQ(SiteMatcher(), "succinct");
  constant::EditSettings(&constant::Settings::GeositeMatcher, constant::NormalizeGeositeMatcher("hybrid"));
  EXPECT_EQ(SiteMatcher(), "mph");
  // Empties the cache so that the next load has to build a matcher of the newly chosen kind.
  ClearGeoSiteCache();
  auto [mph, e6] = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(e6);
  // plain is still held here, so its address cannot be reused and unequal pointers do mean a new
  // object.
  EXPECT_NE(mph, plain);
  EXPECT_TRUE(mph->ApplyDomain("WWW.QQ.COM"));
}

TEST_F(GeoFiles, IPMatcherCacheAndFailures) {
  auto [m0, e0] = LoadGeoIPMatcher("cn");
  EXPECT_TRUE(e0);  // no file yet; not kept
  // The first call failed because the file did not exist; the next one must read it without any
  // cache being cleared in between.
  Put("GeoIP.dat", IPs());
  auto [m, e1] = LoadGeoIPMatcher("CN");
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(LoadGeoIPMatcher("cn").value(), m);
  EXPECT_TRUE(m->Match(make_address("1.2.3.4")));
  auto [n, e2] = LoadGeoIPMatcher("!cn");
  ASSERT_FALSE(e2);
  EXPECT_FALSE(n->Match(make_address("1.2.3.4")));
  EXPECT_EQ(n->Count(), 2);
  EXPECT_EQ(LoadGeoIPMatcher("").err().Text(), "country code could not be empty");
  EXPECT_TRUE(LoadGeoIPMatcher("!").err());
  // Returns an error object, so false means that the file is good.
  EXPECT_FALSE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").Text(), "not support name");
}

// Lookups keep working while the database file is replaced and the caches
// dropped.
TEST_F(GeoFiles, ReloadWhileMatching) {
  // Both versions contain example.com but have 2 and 3 records, so a reader can accept either
  // version and still notice a half-read one.
  const std::string a = EncodeSiteList({{"cn", {{2, "example.com", {}}, {2, "one.cn", {}}}}});
  const std::string b = EncodeSiteList({{"cn", {{2, "example.com", {}}, {2, "two.cn", {}}, {3, "x.cn", {}}}}});
  Put("GeoSite.dat", a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, runs{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      for (int k = 0; !stop.load(); ++k) {
        const bool neg = k % 2;
        auto [m, err] = LoadGeoSiteMatcher(neg ? "!cn" : "cn");
        if (err || (m->Count() != 2 && m->Count() != 3) || m->ApplyDomain("www.example.com") == neg)
          bad.fetch_add(1);
        runs.fetch_add(1);
      }
    });
  for (int i = 0; i < 100; ++i) {
    Put("GeoSite.tmp", i % 2 ? a : b);
    // The new content is written under another name and then renamed over the old file in one
    // step, so a reader opens either the old or the new file, never a partly written one.
    std::filesystem::rename(dir_ + "/GeoSite.tmp", dir_ + "/GeoSite.dat");
    ClearGeoSiteCache();
    // Leaves the readers some time to load and match between two replacements.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against an empty success in which no reader ever got to run.
  EXPECT_GT(runs.load(), 0);
}

// ---- downloads ----

// A one-request-at-a-time HTTP server on 127.0.0.1 whose answer the test
// changes: a body, or a connection closed before the promised length; and
// when it comes: at once, or once the test releases it.
class TinyHttp {
 public:
  TinyHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is zero, so the system picks a free one; getsockname() then reads it back for
    // Url().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    // Started last, when the socket is listening and all members exist, because Run() uses them at
    // once.
    th_ = std::thread([this] { Run(); });
  }
  ~TinyHttp() {
    // Run() may be waiting in a hold or in accept(). Releasing it here and shutting the socket
    // down below ends both waits; without that the join would block.
    Release();
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string Url(const std::string& path = "/db") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // truncate: promise more bytes than sent, then close.
  void Serve(std::string body, bool truncate = false) {
    // Run() copies the body and the flag under this lock after any hold, so a body set while a
    // request is held is the one that gets sent.
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    truncate_ = truncate;
  }
  int Requests() const { return requests_.load(); }
  // Holds each answer until Release(), ten seconds at most, so that a
  // test whose release never comes still ends.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Whether a request is being held now.
  bool Held() const { return held_.load(); }

 private:
  // Handles one connection from start to end before it accepts the next. The path is not looked
  // at, so all URLs of a server get the current body.
  void Run() {
    while (!stop_.load()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // Reads up to the blank line that ends the request headers. A client that hangs up earlier
      // is still counted and answered.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before the answer is sent, so a client that has its answer can rely on Requests()
      // including it.
      requests_.fetch_add(1);
      std::string body;
      bool truncate;
      {
        std::unique_lock lk(mu_);
        // Set under the lock just before the wait, so Held() is true only if this request really
        // has to wait. Without a hold the wait returns at once.
        held_.store(hold_);
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !hold_; });
        held_.store(false);
        body = body_;
        truncate = truncate_;
      }
      // "partial" has 7 bytes and is announced as 1007, so the client sees the connection end 1000
      // bytes too soon.
      const std::size_t promised = truncate ? body.size() + 1000 : body.size();
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(promised) +
                         "\r\nConnection: close\r\n\r\n" + body;
      std::size_t off = 0;
      while (off < resp.size()) {
        const ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Waits until the client closes. Closing with unread input could reset the connection and
      // cost the client the end of the answer.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> held_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::string body_;
  bool truncate_ = false;
};

TEST_F(GeoFiles, FailedDownloadLeavesTheFileInPlace) {
  TinyHttp srv;
  const std::string path = dir_ + "/GeoSite.dat";
  Put("GeoSite.dat", Sites());
  // The cut answer still has status 200, so only the missing bytes can tell the download that it
  // failed.
  srv.Serve("partial", true);
  EXPECT_TRUE(DownloadToPath(srv.Url(), path));
  EXPECT_EQ(ReadFile(path), Sites());
  // The new data must not stay behind in the temporary file next to the target after a failure.
  EXPECT_FALSE(std::filesystem::exists(path + ".download"));
  EXPECT_TRUE(DownloadToPath("http://127.0.0.1:1/none", path));  // refused connection
  EXPECT_EQ(ReadFile(path), Sites());
  srv.Serve("new body");
  EXPECT_FALSE(DownloadToPath(srv.Url(), path));
  EXPECT_EQ(ReadFile(path), "new body");
  // The replaced file must be readable by its owner and must not be executable.
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

TEST_F(GeoFiles, DownloadWaitsWithoutHoldingItsThread) {
  TinyHttp srv;
  srv.Serve("slow body");
  srv.Hold();
  const std::string path = dir_ + "/GeoIP.dat";
  // The answer comes once the thread's other task ran ten times while the
  // server held the request; a download that held the thread meanwhile
  // gets it only when the server gives up holding.
  int whileHeld = 0;
  // The download runs on one thread beside a ticker that fires every 5 ms. Ticks are counted only
  // while the server holds the request, and the tenth lets it go. The test for exactly 10 releases
  // once, although Held() may stay true for a few more ticks.
  auto [err, ticks] = testing::RunBesideTicker(Download(srv.Url(), path), std::chrono::milliseconds(5), [&](int) {
    if (srv.Held() && ++whileHeld == 10) srv.Release();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(path), "slow body");
  // The body arrives in either case, at the latest after the server's ten seconds, so this count
  // and not the content shows whether the thread was kept free.
  EXPECT_GE(whileHeld, 10) << "the other task of the thread stood still during the download";

  // A failure cleans up the same way as the blocking form.
  auto [failed, ignored] = testing::RunBesideTicker(Download("http://127.0.0.1:1/none", path));
  EXPECT_TRUE(failed);
  EXPECT_EQ(ReadFile(path), "slow body");
  EXPECT_FALSE(std::filesystem::exists(path + ".download"));
}

TEST_F(GeoFiles, InitGeoSiteDownloadsChecksAndNeverEndsTheProcess) {
  TinyHttp srv;
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.GeoSite = srv.Url(); });
  const std::string path = dir_ + "/GeoSite.dat";
  // Missing, and the download fails.
  srv.Serve("cut", true);
  Error err = InitGeoSite();
  // The failure comes back as an error with this prefix and leaves no file behind, so the next
  // call starts from nothing again.
  EXPECT_EQ(err.Text().rfind("can't download GeoSite.dat: ", 0), 0u) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(GeoSiteEnable());
  // A copy without "cn": removed and fetched once more, and that second
  // copy is accepted without a further check.
  const std::string us = EncodeSiteList({{"us", {{2, "us.example", {}}}}});
  srv.Serve(us);
  const int before = srv.Requests();
  err = InitGeoSite();
  EXPECT_FALSE(err) << err.Text();
  // One request for the missing file and one after the check found no "cn" in it. A third would
  // mean that the second copy had been checked as well.
  EXPECT_EQ(srv.Requests() - before, 2);
  EXPECT_EQ(ReadFile(path), us);
  EXPECT_TRUE(LoadGeoSiteMatcher("us").value()->ApplyDomain("us.example"));
  // Accepted is verified: no further requests, whatever the server does now.
  srv.Serve("junk");
  const int verified = srv.Requests();
  EXPECT_FALSE(InitGeoSite());
  EXPECT_EQ(srv.Requests(), verified);
  // The settings outlive this test while the server and its port do not, so the address must not
  // stay behind.
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.GeoSite = ""; });
}

TEST_F(GeoFiles, InitGeoIPBothModesAndInitASN) {
  TinyHttp srv;
  // The server answers each of these paths with the same body, so what a step downloads is decided
  // by the last Serve() before it.
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.GeoIp = srv.Url("/dat"); });
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.Mmdb = srv.Url("/mmdb"); });
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.ASN = srv.Url("/asn"); });

  // Country MMDB mode: a damaged download is refused, never opened later.
  constant::EditSettings(&constant::Settings::GeodataMode, false);
  // This page arrives complete, so the transfer itself succeeds; it is the check of the content
  // that has to refuse it.
  srv.Serve("<html>not found</html>");
  Error err = InitGeoIP();
  EXPECT_EQ(err.Text().rfind("can't download MMDB: ", 0), 0u) << err.Text();
  MmdbWriter w("GeoLite2-Country");
  w.Insert("1.2.3.0/24", CountryRecord("CN"));
  srv.Serve(w.Build());
  EXPECT_FALSE(InitGeoIP());
  // Here true means a valid database, the reverse of the geodata Verify(), whose error object is
  // false on success.
  EXPECT_TRUE(mmdb::Verify(constant::KernelPaths().MMDB()));
  EXPECT_TRUE(GeoIpEnable());

  // GeoIP.dat mode, after the country database was looked for.
  constant::EditSettings(&constant::Settings::GeodataMode, true);
  srv.Serve(IPs());
  err = InitGeoIP();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(LoadGeoIPMatcher("cn").value()->Match(make_address("1.2.3.9")));

  // ASN.
  srv.Serve("cut", true);
  err = InitASN();
  EXPECT_EQ(err.Text().rfind("can't download ASN.mmdb: ", 0), 0u) << err.Text();
  // The cut transfer above and this complete but unusable body fail at different points, which
  // shows in the two prefixes, "ASN.mmdb" there and "ASN" here.
  srv.Serve("junk");
  err = InitASN();
  EXPECT_EQ(err.Text().rfind("can't download ASN: ", 0), 0u) << err.Text();
  MmdbWriter asn("GeoLite2-ASN");
  asn.Insert("1.1.1.0/24", GeoLite2ASN(13335, "Cloudflare"));
  srv.Serve(asn.Build());
  EXPECT_FALSE(InitASN());
  EXPECT_TRUE(ASNEnable());
  srv.Serve("junk");
  // Succeeds although the server now offers junk, and the database on disk still verifies
  // afterwards: a file once accepted is not replaced by a further call.
  EXPECT_FALSE(InitASN());
  EXPECT_TRUE(mmdb::Verify(constant::KernelPaths().ASN()));
  // Puts the mode back for later tests, since GeoFiles does not reset it.
  constant::EditSettings(&constant::Settings::GeodataMode, false);
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.GeoIp = ""; });
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.Mmdb = ""; });
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.ASN = ""; });
}

}  // namespace
}  // namespace ostrel::geodata
