// The GEO files the build bundles with the client, as the client copies
// them into a home: the kernel finds them under the client's names and its
// GEO rules load them without any download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/component/updater/geo.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/rules/common/geo.hpp"
#include "testsupport/tempdir.hpp"
#include "tools/geoconv/geoconv.hpp"

namespace {

namespace fs = std::filesystem;
namespace constant = ostrel::constant;
namespace rules = ostrel::rules::common;
using boost::asio::ip::make_address;

const fs::path kAssets = TALVANE_GEO_ASSETS_DIR;
// These names are used three times: for the copies in SetUp, as the exact content expected of the
// home after a sync, and as what the attribution must cover.
const char* const kFiles[] = {"GEOIP.ostreldb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// Gives each test its own home with copies of the bundled files. Kernel paths, settings and caches
// are shared by the whole process, so the fixture sets them before a test and clears up after it.
class BundledAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies, not links, because the sync test replaces the files in its home.
    for (const char* f : kFiles) fs::copy_file(kAssets / f, fs::path(home_.Path()) / f);
    constant::KernelPaths().SetHomeDir(home_.Path());
    // No download host: a missing or refused file fails instead.
    constant::EditSettings([](constant::Settings& s) {
      s.GeoXUrl = {"http://127.0.0.1:1/", "http://127.0.0.1:1/", "http://127.0.0.1:1/", "http://127.0.0.1:1/"};
    });
    // Done after the home is set, so that what gets loaded next comes from this home and not from
    // an earlier test's.
    ostrel::geodata::ClearGeoIPCache();
    ostrel::geodata::ClearGeoSiteCache();
    ostrel::mmdb::ReloadIP();
    ostrel::mmdb::ReloadASN();
  }
  void TearDown() override {
    // The mode is a global setting that some tests switch on; left so, it would change how later
    // tests read the country.
    constant::EditSettings(&constant::Settings::GeodataMode, false);
    ostrel::geodata::ClearGeoIPCache();
    ostrel::geodata::ClearGeoSiteCache();
  }
  testsupport::TempDir home_{"geo-assets"};
};

TEST_F(BundledAssets, CountryAndAsnOfKnownAddresses) {
  ASSERT_EQ(constant::KernelPaths().MMDB(), home_.Join("GEOIP.ostreldb"));
  ASSERT_EQ(constant::KernelPaths().ASN(), home_.Join("ASN.mmdb"));
  // The Init calls return an error value that is false when all went well, hence ASSERT_FALSE.
  ASSERT_FALSE(ostrel::geodata::InitGeoIP());
  ASSERT_FALSE(ostrel::geodata::InitASN());
  // The converter stores the code in upper case, yet the lookup is expected to give it in lower
  // case.
  EXPECT_EQ(ostrel::mmdb::IPInstance()->LookupCode(make_address("1.0.1.1")), std::vector<std::string>{"cn"});
  EXPECT_EQ(ostrel::mmdb::ASNInstance()->LookupASN(make_address("8.8.8.8")),
            std::make_pair(std::string("15169"), std::string("Google LLC")));
  // An IPv6 address as well, to show that both families ended up in the one tree.
  EXPECT_EQ(ostrel::mmdb::ASNInstance()->LookupASN(make_address("2001:4860:4860::8888")).first, "15169");

  // Both ways a GEOIP rule reads the country: the database and GeoIP.dat.
  for (bool geodataMode : {false, true}) {
    constant::EditSettings(&constant::Settings::GeodataMode, geodataMode);
    auto [cn, err] = rules::NewGEOIP("CN", "DIRECT", false, true);
    ASSERT_FALSE(err) << err.Text();
    // The streamed mode tells which of the two sources failed.
    EXPECT_TRUE(cn->MatchIp(make_address("1.0.1.1"))) << geodataMode;
    EXPECT_FALSE(cn->MatchIp(make_address("8.8.8.8"))) << geodataMode;
  }
  auto [asn, aerr] = rules::NewIPASN("15169", "DIRECT", false, true);
  EXPECT_FALSE(aerr) << aerr.Text();
}

// The country query and the updater look the country database up between
// two loads of GeoIP.dat; the next load still reads GeoIP.dat.
TEST_F(BundledAssets, GeoIpDataStaysReadableAfterTheCountryDatabaseIsLookedUp) {
  constant::EditSettings(&constant::Settings::GeodataMode, true);
  // Building the rule loads the country data a first time, in geodata mode.
  ASSERT_FALSE(rules::NewGEOIP("CN", "DIRECT", false, true).err());
  // Asking for the database's path is the step under test here; the next line checks that it did
  // not change the name used for the other file.
  ASSERT_EQ(constant::KernelPaths().MMDB(), home_.Join("GEOIP.ostreldb"));
  EXPECT_EQ(constant::GeoIPFileName(), "GEOIP.dat");
  // Without this the matcher could come from the cache, and the file would not be read a second
  // time.
  ostrel::geodata::ClearGeoIPCache();
  auto [m, err] = ostrel::geodata::LoadGeoIPMatcher("cn");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(m->Match(make_address("1.0.1.1")));
}

TEST_F(BundledAssets, EveryGeoSiteListTheClientNamesLoads) {
  ASSERT_EQ(constant::KernelPaths().GeoSite(), home_.Join("GEOSITE.dat"));
  // "gfw" and "geolocation-!cn" have only a name that must not match. For them the test shows that
  // the list loads, not that it holds anything.
  const struct {
    const char* list;
    const char* name;
    bool match;
  } cases[] = {
      {"cn", "www.gov.cn", true},        {"cn", "example.com", false},
      {"private", "localhost", true},    {"private", "nas.home.arpa", true},
      {"private", "example.com", false}, {"gfw", "example.com", false},
      {"geolocation-!cn", "example.com", false},
  };
  for (const auto& c : cases) {
    auto [rule, err] = rules::NewGEOSITE(c.list, "DIRECT");
    ASSERT_FALSE(err) << c.list << ": " << err.Text();
    EXPECT_EQ(rule->MatchDomain(c.name), c.match) << c.list << " " << c.name;
  }
}

// What the client's defaults and a profile's GEO rules name, with no
// download host reachable: the bundled files alone make it load.
TEST_F(BundledAssets, TheClientsDefaultDnsAndGeoRulesParseWithoutADownload) {
  ostrel::hub::executor::InstallServices();
  // The profile names GEO data in a DNS policy, in the fallback filter and in rules, so each of
  // these ways has to work from the files alone. It repeats the unreachable addresses, so that
  // parsing it cannot bring in a working download host.
  const std::string yaml = R"(
geox-url: {geoip: "http://127.0.0.1:1/x", geosite: "http://127.0.0.1:1/x", mmdb: "http://127.0.0.1:1/x",
           asn: "http://127.0.0.1:1/x"}
dns:
  enable: true
  nameserver: [223.5.5.5]
  fallback: [8.8.4.4]
  nameserver-policy: {"geosite:cn": 114.114.114.114}
  fallback-filter: {geoip: true, geoip-code: CN, geosite: [gfw], ipcidr: [240.0.0.0/4]}
rules:
  - GEOSITE,private,DIRECT
  - GEOSITE,cn,DIRECT
  - GEOSITE,geolocation-!cn,DIRECT
  - GEOIP,CN,DIRECT
  - IP-ASN,15169,DIRECT
  - MATCH,DIRECT
)";
  ostrel::config::Config cfg;
  ostrel::Error err = ostrel::config::Parse(yaml, cfg);
  ASSERT_FALSE(err) << err.Text();
  // Counts all six rules, so one that was silently dropped would show.
  EXPECT_EQ(cfg.Rules.size(), 6u);

  // A home without them fails as a fresh one did before they were bundled.
  testsupport::TempDir empty{"geo-none"};
  // The same profile is parsed again and only the home differs, which ties the first success to
  // the bundled files. The cache is cleared next, or lists from the first parse could hide the
  // missing file.
  constant::KernelPaths().SetHomeDir(empty.Path());
  ostrel::geodata::ClearGeoSiteCache();
  ostrel::config::Config none;
  err = ostrel::config::Parse(yaml, none);
  ASSERT_TRUE(err);
  // The text shows that the kernel looked for the file, missed it and then tried to fetch it.
  EXPECT_NE(err.Text().find("can't download GeoSite.dat"), std::string::npos) << err.Text();
}

// The Resources page's sync: the core updates each file under the name the
// client gives (its geo-type and geo-name), in place of the bundled one,
// and the kernel then reads the new data from that file.
TEST_F(BundledAssets, ResourcesSyncReplacesEachFileUnderTheClientsName) {
  namespace conv = talvane::geoconv;
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  std::istringstream c4("203.0.113.0,203.0.113.255,CN\n"), a4("203.0.113.0,203.0.113.255,64500,Fresh Net\n");
  conv::RangeTable country, asn;
  conv::ReadRangeCsv(c4, "c4", true, 1, country);
  conv::ReadRangeCsv(a4, "a4", true, 2, asn);
  const auto countryNets = conv::ToCidrs(country.ranges);
  // The build time must not be 0, or Build throws. This one is 2026-06-17 19:00 UTC.
  ostrel::testpeer::WriteFile(nginx.Www("country.mmdb"), conv::BuildCountryMmdb(country, countryNets, 1781722800, ""));
  ostrel::testpeer::WriteFile(nginx.Www("geoip.dat"), conv::BuildGeoIpList(country, countryNets));
  ostrel::testpeer::WriteFile(nginx.Www("asn.mmdb"),
                              conv::BuildAsnMmdb(asn, conv::ToCidrs(asn.ranges), 1781722800, ""));
  ostrel::testpeer::WriteFile(nginx.Www("geosite.dat"), conv::BuildGeoSiteList({{"cn", {{2, "fresh.example"}}}}));
  // Replaces the dead addresses from SetUp with the local server, one file for each kind of data.
  constant::EditSettings([&](constant::Settings& s) {
    s.GeoXUrl.Mmdb = nginx.Url("/country.mmdb");
    s.GeoXUrl.GeoIp = nginx.Url("/geoip.dat");
    s.GeoXUrl.ASN = nginx.Url("/asn.mmdb");
    s.GeoXUrl.GeoSite = nginx.Url("/geosite.dat");
  });

  // The Resources page's rows: geo-type and geo-name. The client's loader
  // is the low-memory one.
  constant::EditSettings(&constant::Settings::GeodataLoader, "memconservative");
  const auto& paths = constant::KernelPaths();
  // Each update is given the full path under the client's file name, so a result written elsewhere
  // would show up in the directory listing below.
  ostrel::Error e1 = ostrel::updater::UpdateGeoIpWithPath(paths.Resolve("GEOIP.dat"));
  EXPECT_FALSE(e1) << e1.Text();
  ostrel::Error e2 = ostrel::updater::UpdateGeoSiteWithPath(paths.Resolve("GEOSITE.dat"));
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_FALSE(ostrel::updater::UpdateMMDBWithPath(paths.Resolve("GEOIP.ostreldb")));
  EXPECT_FALSE(ostrel::updater::UpdateASNWithPath(paths.Resolve("ASN.mmdb")));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home_.Path())) names.insert(e.path().filename().string());
  // Compares the whole set, so both a missing file and an extra one fail the test.
  EXPECT_EQ(names, (std::set<std::string>{std::begin(kFiles), std::end(kFiles)})) << "no second copy under another name";

  // As the next GEO rule does: initialise, then load.
  ostrel::geodata::ClearGeoSiteCache();
  ostrel::geodata::ClearGeoIPCache();
  // Geodata mode is switched on for the matcher loads; the databases are looked up directly
  // further down.
  constant::EditSettings(&constant::Settings::GeodataMode, true);
  ASSERT_FALSE(ostrel::geodata::InitGeoSite());
  ASSERT_FALSE(ostrel::geodata::InitGeoIP());
  auto [site, serr] = ostrel::geodata::LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_TRUE(site->ApplyDomain("fresh.example"));
  // The old name must be gone as well: finding only the new one would not rule out a merge of both
  // lists.
  EXPECT_FALSE(site->ApplyDomain("www.gov.cn")) << "the bundled list is gone";
  auto [ip, ierr] = ostrel::geodata::LoadGeoIPMatcher("cn");
  ASSERT_FALSE(ierr) << ierr.Text();
  EXPECT_TRUE(ip->Match(make_address("203.0.113.9")));
  EXPECT_EQ(ostrel::mmdb::IPInstance()->LookupCode(make_address("203.0.113.9")), std::vector<std::string>{"cn"});
  // The bundled database gave "cn" for this address, so an empty answer shows that the new file is
  // the one being read.
  EXPECT_TRUE(ostrel::mmdb::IPInstance()->LookupCode(make_address("1.0.1.1")).empty());
  EXPECT_EQ(ostrel::mmdb::ASNInstance()->LookupASN(make_address("203.0.113.9")).first, "64500");
}

// Needs no home or kernel state, so it reads the asset directory directly and does without the
// fixture.
TEST(BundledAttribution, NamesEveryFileAndShipsItsLicenceTexts) {
  std::ifstream in(kAssets / "ATTRIBUTION.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  // Collects the files of all datasets, since one dataset may stand behind several files.
  std::set<std::string> covered;
  for (const auto& d : doc.at("datasets")) {
    EXPECT_FALSE(d.at("license").get<std::string>().empty());
    EXPECT_FALSE(d.at("source").get<std::string>().empty());
    for (const auto& f : d.at("files")) covered.insert(f.get<std::string>());
    for (const auto& l : d.at("licenseFiles")) {
      const fs::path p = kAssets / l.get<std::string>();
      // The order matters: file_size throws for a path that does not exist, and && keeps it from
      // being called then.
      EXPECT_TRUE(fs::is_regular_file(p) && fs::file_size(p) > 0) << p;
    }
  }
  // Checks one direction only: each bundled file must be named, while the attribution may name
  // more.
  for (const char* f : kFiles) EXPECT_TRUE(covered.count(f)) << f;
}

}  // namespace
