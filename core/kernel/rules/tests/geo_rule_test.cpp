/*
 * Runs the GEOSITE, GEOIP and IP-ASN rules against small databases that the fixture writes into a
 * fresh home directory. GEOIP has two sources, the mmdb file and GeoIP.dat, and the GeodataMode
 * setting picks between them, so tests set it before they build a rule. Matching an address also
 * records what was found in the connection's Metadata, and several tests read those lists to see
 * where an answer came from. Settings and caches are shared by the whole process, hence the resets
 * in SetUp and TearDown.
 */
#include "core/kernel/rules/common/geo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/rules/parser.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::rules::common {
namespace {

using boost::asio::ip::make_address;
using constant::Metadata;
using constant::RuleType;
using namespace ostrel::testing::geo;

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/geo_rule_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    constant::KernelPaths().SetHomeDir(dir_);
    constant::SetGeoSiteFileName("GeoSite.dat");
    constant::SetGeoIPFileName("GeoIP.dat");
    // The number before a name sets how it matches. The tests below show that 2 takes subdomains
    // as well, while 3 takes the exact name only.
    WriteFile(dir_ + "/GeoSite.dat",
              EncodeSiteList({{"cn", {{2, "baidu.com", {}}, {3, "exact.cn", {}}}}, {"Google", {{2, "google.com", {}}}}}));
    WriteFile(dir_ + "/GeoIP.dat", EncodeIPList({{"cn", {"1.2.3.0/24"}}, {"us", {"8.8.8.0/24"}}}));
    // Holds the same networks for CN and US as GeoIP.dat above, so both modes can be held to the
    // same answers.
    MmdbWriter country("GeoLite2-Country");
    country.Insert("1.2.3.0/24", CountryRecord("CN"));
    country.Insert("8.8.8.0/24", CountryRecord("US"));
    WriteFile(dir_ + "/Country.mmdb", country.Build());
    MmdbWriter asn("GeoLite2-ASN");
    asn.Insert("1.1.1.0/24", GeoLite2ASN(13335, "Cloudflare"));
    WriteFile(dir_ + "/ASN.mmdb", asn.Build());
    // Reloading and clearing come after the files are written, so that nothing loaded for an
    // earlier test's directory is used here.
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    constant::EditSettings(&constant::Settings::GeodataMode, false);
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
  }
  void TearDown() override {
    // Some tests end with the mode switched on; this keeps it from leaking into the next one.
    constant::EditSettings(&constant::Settings::GeodataMode, false);
    std::filesystem::remove_all(dir_);
  }
  static Metadata Dst(const char* ip) {
    Metadata m;
    m.DstIP = make_address(ip);
    return m;
  }
  std::string dir_;
};

TEST_F(GeoRules, GeoSite) {
  auto [r, err] = NewGEOSITE("CN", "DIRECT");
  ASSERT_FALSE(err) << err.Text();
  // The code is found without regard to case, but the payload stays as written: "CN" finds the
  // list "cn", and "google" below finds "Google".
  EXPECT_EQ(r->Payload(), "CN");
  EXPECT_EQ(r->RuleType(), RuleType::GEOSITE);
  // The two entries of the cn list, baidu.com and exact.cn.
  EXPECT_EQ(r->GetRecodeSize(), 2);
  struct Case {
    const char* host;
    const char* sniff;
    // A sniffed name takes the place of the host: example.org matches when baidu.com was sniffed,
    // and baidu.com fails when example.org was.
    bool matched;
  } cases[] = {
      {"www.baidu.com", "", true},  {"exact.cn", "", true},          {"a.exact.cn", "", false},
      {"", "", false},              {"example.org", "baidu.com", true}, {"baidu.com", "example.org", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    m.SniffHost = c.sniff;
    const auto res = r->Match(m, {});
    EXPECT_EQ(res.Matched, c.matched) << c.host << " / " << c.sniff;
    if (res.Matched) {
      EXPECT_EQ(res.Target, "DIRECT");
    }
  }
  EXPECT_TRUE(r->MatchDomain("pan.baidu.com"));
  EXPECT_FALSE(r->MatchDomain(""));
  auto [g, gerr] = NewGEOSITE("google", "PROXY");
  ASSERT_FALSE(gerr);
  EXPECT_TRUE(g->MatchDomain("mail.google.com"));

  // A code that the file doesn't hold fails when the rule is built, not later when it is matched.
  auto [bad, berr] = NewGEOSITE("jp", "DIRECT");
  EXPECT_EQ(berr.Text().rfind("load GeoSite data error, ", 0), 0u) << berr.Text();
}

TEST_F(GeoRules, GeoIPLan) {
  // "lan" needs no database at all.
  std::filesystem::remove(dir_ + "/Country.mmdb");
  // The first flag makes it a source rule and the second turns resolving off, as the next test
  // shows for both.
  auto [r, err] = NewGEOIP("LAN", "DIRECT", false, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->Payload(), "lan");
  EXPECT_EQ(r->GetRecodeSize(), 0);
  for (const char* ip : {"192.168.1.10", "127.0.0.1", "fe80::1", "0.0.0.0", "10.1.1.1", "fd00::1", "224.0.0.1", "::"}) {
    Metadata m = Dst(ip);
    EXPECT_TRUE(r->Match(m, {}).Matched) << ip;
  }
  for (const char* ip : {"8.8.8.8", "2001:db8::1", "172.32.0.1"}) {
    Metadata m = Dst(ip);
    EXPECT_FALSE(r->Match(m, {}).Matched) << ip;
  }
  Metadata none;
  EXPECT_FALSE(r->Match(none, {}).Matched);
}

TEST_F(GeoRules, GeoIPResolveAndSource) {
  auto [noResolve, e1] = NewGEOIP("cn", "DIRECT", false, true);
  auto [resolve, e2] = NewGEOIP("cn", "DIRECT", false, false);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  int calls = 0;
  constant::RuleMatchHelper helper;
  // Counts the call but sets no address; the no-resolve rule must not even get this far.
  helper.ResolveIP = [&] { ++calls; };
  Metadata m;
  m.Host = "www.example.cn";
  EXPECT_FALSE(noResolve->Match(m, helper).Matched);
  EXPECT_EQ(calls, 0);
  // Now the call supplies an address from the CN network, which the rule has to pick up within the
  // same Match.
  helper.ResolveIP = [&] {
    ++calls;
    m.DstIP = make_address("1.2.3.4");
  };
  EXPECT_TRUE(resolve->Match(m, helper).Matched);
  EXPECT_EQ(calls, 1);

  auto [src, e3] = NewGEOIP("CN", "DIRECT", true, true);
  ASSERT_FALSE(e3);
  EXPECT_EQ(src->RuleType(), RuleType::SrcGEOIP);
  Metadata s;
  s.SrcIP = make_address("1.2.3.9");
  // A destination in the US network, so a rule that looked at the wrong side would fail to match.
  s.DstIP = make_address("8.8.8.8");
  EXPECT_TRUE(src->Match(s, {}).Matched);
  // The code goes into the list of the side that was looked up, and the destination's list stays
  // empty.
  EXPECT_EQ(s.SrcGeoIP, std::vector<std::string>{"cn"});
  EXPECT_TRUE(s.DstGeoIP.empty());
}

TEST_F(GeoRules, GeoIPMmdbModeLooksUpOncePerConnection) {
  auto [us, e1] = NewGEOIP("US", "PROXY", false, true);
  auto [cn, e2] = NewGEOIP("cn", "DIRECT", false, true);
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_FALSE(e2);
  Metadata m = Dst("1.2.3.4");
  // A miss still looks the address up, which fills DstGeoIP with "cn" for the rules that come
  // after.
  EXPECT_FALSE(us->Match(m, {}).Matched);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});  // the address's whole list
  // The second rule answers from the connection's list, not the database.
  m.DstGeoIP = {"us"};
  EXPECT_FALSE(cn->Match(m, {}).Matched);
  EXPECT_TRUE(us->Match(m, {}).Matched);
  // MatchIp takes a bare address, so the altered list on the connection has no influence and the
  // database answers.
  EXPECT_TRUE(cn->MatchIp(make_address("1.2.3.4")));
  EXPECT_FALSE(cn->MatchIp(make_address("9.9.9.9")));
  EXPECT_EQ(cn->GetRecodeSize(), 0);
  // Size and matcher exist only for lists loaded from GeoIP.dat; with the mmdb file the size is 0
  // and the matcher is an error.
  EXPECT_EQ(cn->GetIPMatcher().err().Text(), "not geodata mode");
}

TEST_F(GeoRules, GeoIPGeodataMode) {
  // Has to come before NewGEOIP, which loads the list for the code while it builds the rule.
  constant::EditSettings(&constant::Settings::GeodataMode, true);
  auto [cn, err] = NewGEOIP("CN", "DIRECT", false, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cn->GetRecodeSize(), 1);
  Metadata m = Dst("1.2.3.4");
  EXPECT_TRUE(cn->Match(m, {}).Matched);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});
  Metadata other = Dst("8.8.8.8");
  EXPECT_FALSE(cn->Match(other, {}).Matched);
  EXPECT_TRUE(other.DstGeoIP.empty());  // only codes that matched are kept
  auto [jp, jerr] = NewGEOIP("jp", "DIRECT", false, true);
  EXPECT_EQ(jerr.Text().rfind("[GeoIP] ", 0), 0u) << jerr.Text();
}

TEST_F(GeoRules, FallbackFilter) {
  for (bool geodataMode : {false, true}) {
    constant::EditSettings(&constant::Settings::GeodataMode, geodataMode);
    auto [cn, err] = NewGEOIP("cn", "dns.fallback-filter.geoip", false, true);
    ASSERT_FALSE(err) << err.Text();
    auto filter = NewDNSFallbackFilter(cn);
    ASSERT_NE(filter, nullptr);
    EXPECT_FALSE(filter->MatchIp(make_address("1.2.3.4"))) << geodataMode;
    EXPECT_TRUE(filter->MatchIp(make_address("8.8.8.8"))) << geodataMode;
    EXPECT_FALSE(filter->MatchIp(make_address("192.168.0.1"))) << geodataMode;
  }
  auto [lan, lerr] = NewGEOIP("lan", "x", false, true);
  auto lanFilter = NewDNSFallbackFilter(lan);
  EXPECT_TRUE(lanFilter->MatchIp(make_address("8.8.8.8")));
  EXPECT_FALSE(lanFilter->MatchIp(make_address("10.0.0.1")));
  // No rule means no filter, so callers can pass on a null pointer.
  EXPECT_EQ(NewDNSFallbackFilter(nullptr), nullptr);
}

TEST_F(GeoRules, IPASN) {
  auto [r, err] = NewIPASN("13335", "PROXY", false, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->Payload(), "13335");
  EXPECT_EQ(r->RuleType(), RuleType::IPASN);
  Metadata m = Dst("1.1.1.1");
  EXPECT_TRUE(r->Match(m, {}).Matched);
  EXPECT_EQ(m.DstIPASN, "13335 Cloudflare");
  Metadata miss = Dst("9.9.9.9");
  EXPECT_FALSE(r->Match(miss, {}).Matched);
  // A miss is recorded too, as number 0, a space and an empty organisation name.
  EXPECT_EQ(miss.DstIPASN, "0 ");

  auto [as, aerr] = NewIPASN("AS13335", "PROXY", false, true);
  Metadata m2 = Dst("1.1.1.1");
  // The payload must be the bare number: with "AS" in front the rule is still built, but it
  // doesn't match.
  EXPECT_FALSE(as->Match(m2, {}).Matched);

  auto [src, serr] = NewIPASN("13335", "PROXY", true, true);
  EXPECT_EQ(src->RuleType(), RuleType::SrcIPASN);
  Metadata s;
  s.SrcIP = make_address("1.1.1.2");
  EXPECT_TRUE(src->Match(s, {}).Matched);
  EXPECT_EQ(s.SrcIPASN, "13335 Cloudflare");
  EXPECT_TRUE(s.DstIPASN.empty());
}

// The rule lines reach these kinds through the parser, params and all.
TEST_F(GeoRules, RuleLinesBuildTheGeoKinds) {
  struct Case {
    const char* line;
    RuleType type;
    // A null address leaves that side of the connection unset.
    const char* dst;
    const char* src;
    bool matched;
  } cases[] = {
      {"GEOIP,CN,DIRECT,no-resolve", RuleType::GEOIP, "1.2.3.4", nullptr, true},
      {"GEOIP,CN,DIRECT,src", RuleType::SrcGEOIP, "8.8.8.8", "1.2.3.4", true},
      {"SRC-GEOIP,us,DIRECT", RuleType::SrcGEOIP, "1.2.3.4", "8.8.8.8", true},
      {"GEOSITE,cn,DIRECT", RuleType::GEOSITE, nullptr, nullptr, true},
      {"IP-ASN,13335,DIRECT,no-resolve", RuleType::IPASN, "1.1.1.1", nullptr, true},
      {"SRC-IP-ASN,13335,DIRECT", RuleType::SrcIPASN, "1.2.3.4", "1.1.1.9", true},
      {"GEOIP,US,DIRECT,no-resolve", RuleType::GEOIP, "1.2.3.4", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parts = ParseRulePayload(c.line, true);
    auto [rule, err] = ParseRule(parts.Type, parts.Payload, parts.Target, parts.Params, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rule->RuleType(), c.type);
    Metadata m;
    // Set for each row, though only the GEOSITE row depends on it.
    m.Host = "www.baidu.com";
    if (c.dst) m.DstIP = make_address(c.dst);
    if (c.src) m.SrcIP = make_address(c.src);
    EXPECT_EQ(rule->Match(m, {}).Matched, c.matched);
  }
}

TEST_F(GeoRules, MissingDatabaseWithoutDownloadFailsTheRuleOnly) {
  std::filesystem::remove(dir_ + "/GeoSite.dat");
  // Nothing normally listens on port 1 of the local host, so the download fails fast and without
  // leaving the machine.
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.GeoSite = "http://127.0.0.1:1/GeoSite.dat"; });
  geodata::ClearGeoSiteCache();
  auto [r, err] = NewGEOSITE("cn", "DIRECT");
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err.Text().rfind("can't download GeoSite.dat: ", 0), 0u) << err.Text();
  // TearDown resets only GeodataMode, so the address has to be cleared here.
  constant::EditSettings([&](constant::Settings& s) { s.GeoXUrl.GeoSite = ""; });
}

// Rules keep matching while the site database is replaced and the caches
// dropped under them.
TEST_F(GeoRules, MatchWhileReloading) {
  auto [r, err] = NewGEOSITE("cn", "DIRECT");
  ASSERT_FALSE(err);
  std::atomic<bool> stop{false};
  // Counts failed matches across both threads; the check waits until they have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 2; ++t)
    th.emplace_back([&] {
      while (!stop.load()) {
        Metadata m;
        m.Host = "www.baidu.com";
        if (!r->Match(m, {}).Matched) bad.fetch_add(1);
      }
    });
  const std::string a = EncodeSiteList({{"cn", {{2, "baidu.com", {}}}}});
  const std::string b = EncodeSiteList({{"cn", {{2, "baidu.com", {}}, {2, "qq.com", {}}}}});
  for (int i = 0; i < 50; ++i) {
    WriteFile(dir_ + "/GeoSite.tmp", i % 2 ? a : b);
    // A rename within one directory replaces the file in a single step, so a reader sees the old
    // or the new database and never a half-written one.
    std::filesystem::rename(dir_ + "/GeoSite.tmp", dir_ + "/GeoSite.dat");
    geodata::ClearGeoSiteCache();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop.store(true);
  // Joined before the count is read, and before r goes out of scope, which the threads use by
  // reference.
  for (auto& t : th) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ostrel::rules::common
