// The converter on a few ranges and names, read back through the kernel's
// own readers: the MaxMind DB reader, the .dat loaders and the GeoSite and
// GeoIP matchers, from a home that holds the files under the client's names.
#include "tools/geoconv/geoconv.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::geoconv {
namespace {

using boost::asio::ip::make_address;
namespace geodata = ostrel::geodata;

// Reads both texts into one table, so IPv4 and IPv6 rows share its list of values. The field count
// leaves out the two addresses: 1 stands for a country row of three columns, 2 for an ASN row of
// four. An empty text adds no rows, which lets a test use one family alone.
RangeTable Table(const std::string& v4, const std::string& v6, std::size_t fields) {
  RangeTable t;
  std::istringstream in4(v4), in6(v6);
  ReadRangeCsv(in4, "v4.csv", true, fields, t);
  ReadRangeCsv(in6, "v6.csv", false, fields, t);
  return t;
}

// Unaligned ends, a narrower range inside a wider one (as the real data has),
// the last IPv4 block, a row without a country and an IPv6 row in the space
// that holds IPv4.
const char* kCountryV4 =
    "1.0.1.0,1.0.3.255,CN\n"
    "1.0.4.0,1.0.7.255,AU\n"
    "2.58.196.0,2.58.197.255,DE\n"
    "2.58.197.15,2.58.197.15,BE\n"
    "9.9.9.0,9.9.9.255,cn\n"
    "5.5.5.0,5.5.5.255,\n"
    "255.255.255.0,255.255.255.255,ZZ\n";
const char* kCountryV6 =
    "2001:200::,2001:218:2000:51:ffff:ffff:ffff:ffff,JP\n"
    "::1.0.1.0,::1.0.1.255,XX\n";
// Each row tries one CSV detail: a comma inside quotes, a CRLF line end that must not stay in the
// name, and doubled quotes that become single ones.
const char* kAsnV4 =
    "1.0.0.0,1.0.0.255,13335,\"Cloudflare, Inc.\"\n"
    "8.8.8.0,8.8.8.255,15169,Google LLC\r\n"
    "8.8.9.0,8.8.9.255,64512,\"The \"\"Quoted\"\" Net\"\n";
const char* kAsnV6 = "2001:4860::,2001:4860:ffff:ffff:ffff:ffff:ffff:ffff,15169,Google LLC\n";

// The xn-- names stand only in comment lines, and the country code after the last colon decides
// whom they belong to. With "cn" asked for, xn--fiqs8s is taken, xn--j6w193g is left out as HK,
// and xn--fake is left out because it comes after the ICANN section, although it says CN.
const char* kPsl =
    "// ===BEGIN ICANN DOMAINS===\n"
    "// cn : https://en.wikipedia.org/wiki/.cn\n"
    "cn\n"
    "com.cn\n"
    "// xn--fiqs8s (\"Zhongguo/China\", Chinese, Simplified) : CN\n"
    "\xe4\xb8\xad\xe5\x9b\xbd\n"
    "// xn--j6w193g (\"Hong Kong\", Chinese) : HK\n"
    "// ===END ICANN DOMAINS===\n"
    "// ===BEGIN PRIVATE DOMAINS===\n"
    "// xn--fake (\"not a country\") : CN\n";

// Gives each test a home of its own, with all four files built from the tables above. Home path,
// loader setting and geodata caches are global to the process, so SetUp sets them again before
// every test.
class Converted : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::constant::KernelPaths().SetHomeDir(home_.Path());
    ostrel::constant::EditSettings(&ostrel::constant::Settings::GeodataLoader, "memconservative");
    // A matcher cached by an earlier test would otherwise answer in place of the files written
    // below.
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();

    const RangeTable country = Table(kCountryV4, kCountryV6, 1);
    // The database and the .dat list are built from the same networks, so one table of expected
    // answers can serve both.
    const auto nets = ToCidrs(country.ranges);
    home_.Write("GEOIP.ostreldb", BuildCountryMmdb(country, nets, 1781722800, "test"));
    home_.Write("GEOIP.dat", BuildGeoIpList(country, nets));
    const RangeTable asn = Table(kAsnV4, kAsnV6, 2);
    home_.Write("ASN.mmdb", BuildAsnMmdb(asn, ToCidrs(asn.ranges), 1781722800, "test"));

    std::istringstream psl(kPsl), names("localhost # RFC 6761\n\nlocal\n168.192.in-addr.arpa\n");
    // The two loops below fill lists by position, so cn must stay first and private second. The
    // other two stay empty on purpose: an empty list must still load and match nothing.
    std::vector<SiteList> lists{{"cn", {}}, {"private", {}}, {"gfw", {}}, {"geolocation-!cn", {}}};
    for (auto& n : CountryTopLevelDomains(psl, "cn")) lists[0].domains.push_back({2, n});
    for (auto& n : ReadNameList(names)) lists[1].domains.push_back({2, n});
    home_.Write("GEOSITE.dat", BuildGeoSiteList(lists));
  }
  void TearDown() override {
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
  }
  testsupport::TempDir home_{"geoconv"};
};

struct CountryCase {
  const char* ip;
  const char* code;  // "" when the database has none
};
const CountryCase kCountryCases[] = {
    {"1.0.1.0", "cn"},          {"1.0.3.255", "cn"},        {"1.0.0.255", ""},
    {"1.0.4.0", "au"},          {"2.58.197.14", "de"},      {"2.58.197.15", "be"},
    {"2.58.197.16", "de"},      {"9.9.9.9", "cn"},          {"5.5.5.5", ""},
    {"255.255.255.255", "zz"},  {"2001:200::", "jp"},       {"2001:218:2000:51::1", "jp"},
    {"2001:218:2000:52::", ""}, {"2001:1ff:ffff::1", ""},
};

TEST_F(Converted, CountryDatabaseAnswersThroughTheKernelsReader) {
  auto [r, err] = ostrel::mmdb::OpenIPReader(ostrel::constant::KernelPaths().MMDB());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->DatabaseKind(), ostrel::mmdb::IPReader::MaxmindCountry);
  for (const auto& c : kCountryCases) {
    // No country means an empty list, not a list holding one empty string.
    const std::vector<std::string> want = *c.code ? std::vector<std::string>{c.code} : std::vector<std::string>{};
    EXPECT_EQ(r->LookupCode(make_address(c.ip)), want) << c.ip;
  }
}

TEST_F(Converted, GeoIpListAgreesWithTheCountryDatabase) {
  ASSERT_EQ(ostrel::constant::KernelPaths().GeoIP(), home_.Join("GEOIP.dat"));
  for (const char* loader : {"standard", "memconservative"}) {
    ostrel::constant::EditSettings(&ostrel::constant::Settings::GeodataLoader, loader);
    // Without this the second loader could be handed matchers made by the first and would go
    // untested.
    geodata::ClearGeoIPCache();
    for (const char* code : {"cn", "au", "de", "be", "zz", "jp"}) {
      auto [m, err] = geodata::LoadGeoIPMatcher(code);
      ASSERT_FALSE(err) << loader << " " << code << ": " << err.Text();
      for (const auto& c : kCountryCases)
        EXPECT_EQ(m->Match(make_address(c.ip)), std::string(c.code) == code) << loader << " " << code << " " << c.ip;
    }
    EXPECT_TRUE(geodata::LoadGeoIPMatcher("us").err()) << "only codes of the data have entries";
  }
  EXPECT_FALSE(geodata::Verify(ostrel::constant::GeoIPFileName())) << "the kernel's check wants a cn entry";
}

TEST_F(Converted, AsnDatabaseAnswersThroughTheKernelsReader) {
  auto [r, err] = ostrel::mmdb::OpenASNReader(ostrel::constant::KernelPaths().ASN());
  ASSERT_FALSE(err) << err.Text();
  // The number comes back as text, and an address outside all ranges gives "0" with an empty name.
  const struct {
    const char* ip;
    const char* asn;
    const char* org;
  } cases[] = {
      {"1.0.0.1", "13335", "Cloudflare, Inc."},
      {"8.8.8.8", "15169", "Google LLC"},
      {"8.8.9.1", "64512", "The \"Quoted\" Net"},
      {"2001:4860:4860::8888", "15169", "Google LLC"},
      {"9.9.9.9", "0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r->LookupASN(make_address(c.ip)), std::make_pair(std::string(c.asn), std::string(c.org))) << c.ip;
}

TEST_F(Converted, GeoSiteListsMatchThroughTheKernelsMatcher) {
  ASSERT_EQ(ostrel::constant::KernelPaths().GeoSite(), home_.Join("GEOSITE.dat"));
  // A listed name matches itself and its subdomains at a dot, in any letter case, so ccn does not
  // match cn. SetUp writes no list called "!cn": the leading mark asks for the cn list negated. In
  // "geolocation-!cn" the mark is part of the name, and that list is empty.
  const struct {
    const char* list;
    const char* name;
    bool match;
  } cases[] = {
      {"cn", "cn", true},
      {"cn", "www.gov.com.cn", true},
      {"cn", "WWW.EXAMPLE.CN", true},
      {"cn", "xn--fiqs8s", true},
      {"cn", "a.xn--fiqs8s", true},
      {"cn", "example.com", false},
      {"cn", "xn--j6w193g", false},
      {"cn", "xn--fake", false},
      {"cn", "ccn", false},
      {"!cn", "example.com", true},
      {"private", "localhost", true},
      {"private", "printer.local", true},
      {"private", "1.1.168.192.in-addr.arpa", true},
      {"private", "example.org", false},
      {"gfw", "example.com", false},
      {"geolocation-!cn", "example.com", false},
  };
  for (const char* loader : {"standard", "memconservative"}) {
    ostrel::constant::EditSettings(&ostrel::constant::Settings::GeodataLoader, loader);
    geodata::ClearGeoSiteCache();
    for (const auto& c : cases) {
      auto [m, err] = geodata::LoadGeoSiteMatcher(c.list);
      ASSERT_FALSE(err) << loader << " " << c.list << ": " << err.Text();
      EXPECT_EQ(m->ApplyDomain(c.name), c.match) << loader << " " << c.list << " " << c.name;
    }
  }
  EXPECT_FALSE(geodata::Verify(ostrel::constant::GeoSiteFileName()));
}

// Past 2^24 the tree's records no longer fit in 24 bits.
TEST(GeoConvert, LargeDataSectionTakesWiderRecords) {
  testsupport::TempDir dir{"geoconv"};
  MmdbBuilder b("Talvane-Country", "test");
  // This filler has to go in before the country value, to push that value's offset past 2^24. No
  // network points to it, so its returned offset is dropped.
  b.AddValue(MValue::String(std::string((1u << 24) + 10, 'x')));
  const std::uint32_t cn = b.AddValue(MValue::Map({{"country", MValue::Map({{"iso_code", MValue::String("CN")}})}}));
  b.Insert({true, 0x01000100, 24, 0}, cn);
  auto [r, err] = ostrel::mmdb::OpenIPReader(dir.Write("big.mmdb", b.Build(1781722800)));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->LookupCode(make_address("1.0.1.7")), std::vector<std::string>{"cn"});
  EXPECT_TRUE(r->LookupCode(make_address("1.0.2.7")).empty());
}

TEST(GeoConvert, RangesBecomeTheFewestAlignedNetworks) {
  auto text = [](const Cidr& c) {
    std::string s;
    if (c.v4) {
      s = make_address(std::to_string(static_cast<unsigned>(c.addr >> 24)) + "." +
                       std::to_string(static_cast<unsigned>(c.addr >> 16 & 255)) + "." +
                       std::to_string(static_cast<unsigned>(c.addr >> 8 & 255)) + "." +
                       std::to_string(static_cast<unsigned>(c.addr & 255)))
              .to_string();
    } else {
      boost::asio::ip::address_v6::bytes_type b{};
      // Takes the highest byte first: i = 0 shifts by 120 bits, i = 15 by none.
      for (int i = 0; i < 16; ++i) b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(c.addr >> (8 * (15 - i)));
      s = boost::asio::ip::address_v6(b).to_string();
    }
    return s + "/" + std::to_string(c.bits);
  };
  const struct {
    const char* v4;
    const char* v6;
    std::vector<std::string> want;
  } cases[] = {
      {"1.0.1.0,1.0.3.255,A\n", "", {"1.0.1.0/24", "1.0.2.0/23"}},
      {"0.0.0.0,255.255.255.255,A\n", "", {"0.0.0.0/0"}},
      {"10.0.0.7,10.0.0.7,A\n", "", {"10.0.0.7/32"}},
      {"10.0.0.0,10.0.0.127,A\n10.0.0.128,10.0.0.255,A\n", "", {"10.0.0.0/24"}},  // neighbours join
      {"10.0.0.0,10.0.0.127,A\n10.0.0.128,10.0.0.255,B\n", "", {"10.0.0.0/25", "10.0.0.128/25"}},
      {"10.0.0.0,10.0.0.255,A\n10.0.0.0,10.0.0.255,B\n", "", {"10.0.0.0/24"}},  // the later line wins a tie
      {"", "::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,A\n", {"::/1", "8000::/1"}},
      {"", "2001:db8::1,2001:db8::2,A\n", {"2001:db8::1/128", "2001:db8::2/128"}},
  };
  for (const auto& c : cases) {
    const RangeTable t = Table(c.v4, c.v6, 1);
    std::vector<std::string> got;
    for (const Cidr& n : ToCidrs(t.ranges)) got.push_back(text(n));
    EXPECT_EQ(got, c.want) << c.v4 << c.v6;
  }
  // The table above compares networks only, so it can't tell whose value survived the tie. This
  // follows the network's value index back to the text.
  const RangeTable tie = Table("10.0.0.0,10.0.0.255,A\n10.0.0.0,10.0.0.255,B\n", "", 1);
  EXPECT_EQ(tie.values.at(ToCidrs(tie.ranges).at(0).value), std::vector<std::string>{"B"});
}

TEST(GeoConvert, BadInputNamesItsPlace) {
  const struct {
    const char* csv;
    const char* error;
  } cases[] = {
      {"1.0.0.0,1.0.0.255,CN\n1.0.1.0,1.0.1.255\n", "in.csv:2: expected 3 fields, found 2"},
      {"1.0.0.0,1.0.0.256,CN\n", "in.csv:1: not an IPv4 range: 1.0.0.0,1.0.0.256"},
      {"1.0.1.0,1.0.0.255,CN\n", "in.csv:1: range ends before it starts"},
  };
  for (const auto& c : cases) {
    RangeTable t;
    std::istringstream in(c.csv);
    try {
      // Reaching the next line means nothing was thrown, which is a failure too. Lines are counted
      // from 1, and the message is compared in full.
      ReadRangeCsv(in, "in.csv", true, 1, t);
      ADD_FAILURE() << c.csv;
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  std::istringstream psl(kPsl);
  EXPECT_THROW(CountryTopLevelDomains(psl, "de"), Failure);
  // The reader takes "AS13335" as plain text; it is the ASN builder that insists on a bare number.
  RangeTable asn = Table("1.0.0.0,1.0.0.255,AS13335,Cloudflare\n", "", 2);
  EXPECT_THROW(BuildAsnMmdb(asn, ToCidrs(asn.ranges), 1781722800, ""), Failure);
  RangeTable cn = Table("1.0.0.0,1.0.0.255,CN\n", "", 1);
  EXPECT_THROW(BuildCountryMmdb(cn, ToCidrs(cn.ranges), 0, ""), Failure) << "no build time";
}

// The last part of the version is read as year, month, day and hour in UTC: the final 19 puts the
// result 68400 seconds past midnight. A version without such a part gives 0, which
// BuildCountryMmdb refuses as a build time.
TEST(GeoConvert, DataVersionGivesTheBuildTime) {
  EXPECT_EQ(EpochOfDataVersion("2.3.2026061719"), 1781722800u);
  EXPECT_EQ(EpochOfDataVersion("2.3.0"), 0u);
  EXPECT_EQ(EpochOfDataVersion(""), 0u);
}

}  // namespace
}  // namespace talvane::geoconv
