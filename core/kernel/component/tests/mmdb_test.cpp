/*
 * Checks the MMDB readers against database files that the tests build with MmdbWriter in a
 * temporary directory. Where the mmdblookup tool is asked the same question, its answer serves as
 * a second opinion beside the expected value. The fixture writes a file and returns its path, and
 * opening that path gives a reader whose kind follows the type name the writer was given. The last
 * two tests use the process-wide instances instead, which find their files through KernelPaths, so
 * the home directory has to be set before the first instance call.
 */
#include "core/kernel/component/mmdb/mmdb.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::mmdb {
namespace {

using boost::asio::ip::make_address;
using namespace ostrel::testing::geo;

std::string TempDir() {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/mmdb_test_XXXXXX";
  return ::mkdtemp(tmpl);
}

// The value mmdblookup prints for the path, "" when the address has none.
std::string MmdbLookup(const std::string& file, const std::string& ip, const std::string& path) {
  const std::string cmd = "mmdblookup --file '" + file + "' --ip " + ip + " " + path + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  // Lines longer than the buffer arrive in pieces and are joined by the appends, so the size does
  // not limit what can be matched.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  std::smatch m;
  // The tool prints a value with its type behind it, for example "CN" <utf8_string> or 13335
  // <uint32>. The capture group keeps only the value, and the first match wins, so the path should
  // lead to a single field.
  if (std::regex_search(out, m, std::regex("\"([^\"]*)\" <utf8_string>"))) return m[1];
  if (std::regex_search(out, m, std::regex("([0-9]+) <uint32>"))) return m[1];
  return "";
}

class MmdbTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The database is built at the time of the call, so records inserted into w afterwards do not
  // reach the file.
  std::string Write(const std::string& name, const MmdbWriter& w) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, w.Build());
    return path;
  }
  std::string dir_;
};

TEST_F(MmdbTest, MaxmindCountryKindAgreesWithMmdblookup) {
  MmdbWriter w("GeoLite2-Country");
  w.Insert("1.2.0.0/16", CountryRecord("HK"));
  w.Insert("1.2.3.0/24", CountryRecord("CN"));  // splits the /16
  w.Insert("2001:db8::/32", CountryRecord("JP"));
  // An address whose record lacks a country must look the same to the caller as an address without
  // a record: an empty list.
  w.Insert("10.0.0.0/8", MVal::M({{"continent", MVal::S("x")}}));  // no country
  const std::string file = Write("Country.mmdb", w);

  auto [r, err] = OpenIPReader(file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->DatabaseKind(), IPReader::MaxmindCountry);
  // The records hold upper-case codes, and this kind of reader returns them in lower case, so CN
  // is expected as cn.
  struct Case {
    const char* ip;
    std::vector<std::string> want;
  } cases[] = {
      {"1.2.3.4", {"cn"}},       {"1.2.3.255", {"cn"}}, {"1.2.200.1", {"hk"}}, {"2001:db8::1", {"jp"}},
      {"8.8.8.8", {}},           {"10.1.1.1", {}},      {"2001:db9::1", {}},   {"::ffff:8.8.8.8", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->LookupCode(make_address(c.ip)), c.want) << c.ip;
    const std::string ref = MmdbLookup(file, c.ip, "country iso_code");
    const std::string ours = c.want.empty() ? "" : c.want[0];
    // The tool prints the code as stored, so it is lowered before the comparison. The cast to
    // unsigned char matters because tolower is undefined for negative values other than EOF.
    std::string refLower = ref;
    for (char& ch : refLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(refLower, ours) << "mmdblookup disagrees for " << c.ip;
  }
}

TEST_F(MmdbTest, OwnAndSingleTextKinds) {
  MmdbWriter own("Ostrel-geoip0");
  // This kind accepts a list or a single string and keeps the case as stored, so Hk stays Hk,
  // unlike the country kind above.
  own.Insert("1.0.0.0/24", MVal::A({MVal::S("CN"), MVal::S("Hk")}));
  own.Insert("2.0.0.0/24", MVal::S("US"));
  // The number in the middle is skipped and does not end the list, which leaves a and b. A map, as
  // in the next record, gives no codes.
  own.Insert("3.0.0.0/24", MVal::A({MVal::S("a"), MVal::U(7), MVal::S("b")}));
  own.Insert("4.0.0.0/24", MVal::M({{"k", MVal::S("v")}}));
  auto [r, err] = OpenIPReader(Write("geoip.ostreldb", own));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->DatabaseKind(), IPReader::OstrelGeoip0);
  EXPECT_EQ(r->LookupCode(make_address("1.0.0.1")), (std::vector<std::string>{"CN", "Hk"}));
  EXPECT_EQ(r->LookupCode(make_address("2.0.0.1")), (std::vector<std::string>{"US"}));
  EXPECT_EQ(r->LookupCode(make_address("3.0.0.1")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->LookupCode(make_address("4.0.0.1")).empty());
  EXPECT_TRUE(r->LookupCode(make_address("5.0.0.1")).empty());

  MmdbWriter sing("sing-geoip");
  sing.Insert("1.0.0.0/24", MVal::S("Cn"));
  auto [s, serr] = OpenIPReader(Write("geoip.db", sing));
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(s->DatabaseKind(), IPReader::SingText);
  EXPECT_EQ(s->LookupCode(make_address("1.0.0.9")), (std::vector<std::string>{"Cn"}));
  EXPECT_TRUE(s->LookupCode(make_address("9.0.0.9")).empty());
}

TEST_F(MmdbTest, AsnTypes) {
  MmdbWriter lite("GeoLite2-ASN");
  lite.Insert("1.1.1.0/24", GeoLite2ASN(13335, "Cloudflare"));
  lite.Insert("2606:4700::/32", GeoLite2ASN(13335, "Cloudflare"));
  const std::string file = Write("ASN.mmdb", lite);
  auto [a, err] = OpenASNReader(file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a->LookupASN(make_address("1.1.1.1")), (std::pair<std::string, std::string>{"13335", "Cloudflare"}));
  EXPECT_EQ(a->LookupASN(make_address("2606:4700::1")).first, "13335");
  // In this layout an address without a record gives the number "0" and an empty name, while the
  // ipinfo layout below gives two empty strings.
  EXPECT_EQ(a->LookupASN(make_address("9.9.9.9")), (std::pair<std::string, std::string>{"0", ""}));
  EXPECT_EQ(MmdbLookup(file, "1.1.1.1", "autonomous_system_number"), "13335");
  EXPECT_EQ(MmdbLookup(file, "1.1.1.1", "autonomous_system_organization"), "Cloudflare");
  EXPECT_EQ(MmdbLookup(file, "9.9.9.9", "autonomous_system_number"), "");

  // A different type name with the same record fields, so it has to be read through the same
  // layout as GeoLite2-ASN.
  MmdbWriter dbip("DBIP-ASN-Lite (compat=GeoLite2-ASN)");
  dbip.Insert("1.1.1.0/24", GeoLite2ASN(64500, "Example"));
  auto [d, derr] = OpenASNReader(Write("dbip.mmdb", dbip));
  ASSERT_FALSE(derr);
  EXPECT_EQ(d->LookupASN(make_address("1.1.1.2")).first, "64500");

  MmdbWriter ipinfo("ipinfo generic_asn_free.mmdb");
  // Here the number is text with a two-letter prefix: AS13335 is returned as 13335. The next
  // record is shorter than the prefix and must give an empty number while its name still comes
  // through.
  ipinfo.Insert("1.1.1.0/24", MVal::M({{"asn", MVal::S("AS13335")}, {"name", MVal::S("Cloudflare, Inc.")}}));
  ipinfo.Insert("2.2.2.0/24", MVal::M({{"asn", MVal::S("A")}, {"name", MVal::S("short")}}));
  auto [i, ierr] = OpenASNReader(Write("ipinfo.mmdb", ipinfo));
  ASSERT_FALSE(ierr);
  EXPECT_EQ(i->LookupASN(make_address("1.1.1.3")),
            (std::pair<std::string, std::string>{"13335", "Cloudflare, Inc."}));
  EXPECT_EQ(i->LookupASN(make_address("2.2.2.2")), (std::pair<std::string, std::string>{"", "short"}));
  EXPECT_EQ(i->LookupASN(make_address("3.3.3.3")), (std::pair<std::string, std::string>{"", ""}));

  // An unknown type opens without an error, and its lookups return empty pairs even for an address
  // that has a record. The loop asks twice to show that the second answer equals the first.
  MmdbWriter other("Something-Else");
  other.Insert("1.1.1.0/24", GeoLite2ASN(1, "x"));
  auto [o, oerr] = OpenASNReader(Write("other.mmdb", other));
  ASSERT_FALSE(oerr);
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(o->LookupASN(make_address("1.1.1.1")), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(MmdbTest, VerifyAcceptsOnlyMaxmindFiles) {
  MmdbWriter w("GeoLite2-Country");
  w.Insert("1.0.0.0/8", CountryRecord("AU"));
  EXPECT_TRUE(Verify(Write("ok.mmdb", w)));
  WriteFile(dir_ + "/junk.mmdb", "<html>404 Not Found</html>");
  EXPECT_FALSE(Verify(dir_ + "/junk.mmdb"));
  // The format keeps its metadata at the end of the file, so cutting the file in half loses at
  // least the end of it.
  std::string truncated = w.Build();
  truncated.resize(truncated.size() / 2);
  WriteFile(dir_ + "/half.mmdb", truncated);
  EXPECT_FALSE(Verify(dir_ + "/half.mmdb"));
  EXPECT_FALSE(Verify(dir_ + "/missing.mmdb"));
}

// The first open of a database that cannot be read ends the process.
TEST_F(MmdbTest, FirstOpenFailureEndsProcess) {
  // In this style the child process starts the test binary afresh, so no instance has been opened
  // yet and the call inside is really the first one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only standard error is matched against the pattern, which is why the child points standard
  // output at it.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the console log goes to standard output
        constant::KernelPaths().SetHomeDir(dir_);
        WriteFile(dir_ + "/Country.mmdb", "not a database");
        IPInstance();
      },
      ::testing::ExitedWithCode(1), "Can't load MMDB");
  // No ASN file is written in this child, so this covers a missing database where the block above
  // covers an unreadable one.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        constant::KernelPaths().SetHomeDir(dir_);
        ASNInstance();
      },
      ::testing::ExitedWithCode(1), "Can't load ASN");
}

// Lookups keep running while the file is replaced and the reader re-opened;
// each sees the old or the new data, never anything else, and a damaged
// replacement keeps the last good reader.
TEST_F(MmdbTest, ReloadWhileLookingUp) {
  constant::KernelPaths().SetHomeDir(dir_);
  MmdbWriter a("GeoLite2-Country"), b("GeoLite2-Country");
  a.Insert("1.2.3.0/24", CountryRecord("CN"));
  b.Insert("1.2.3.0/24", CountryRecord("US"));
  b.Insert("5.5.5.0/24", CountryRecord("DE"));
  const std::string da = a.Build(), db = b.Build();
  WriteFile(dir_ + "/Country.mmdb", da);
  ASSERT_EQ(IPInstance()->LookupCode(make_address("1.2.3.4")), std::vector<std::string>{"cn"});

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The instance is fetched again for each lookup, so a reload becomes visible here while
        // the loop runs.
        const auto codes = IPInstance()->LookupCode(make_address("1.2.3.4"));
        if (codes.size() != 1 || (codes[0] != "cn" && codes[0] != "us")) bad.fetch_add(1);
        seen.fetch_add(1);
      }
    });
  for (int i = 0; i < 60; ++i) {
    // The new content is written under another name and then renamed over the old file. A rename
    // within one directory is atomic, so the reload cannot meet a half-written file.
    const std::string tmp = dir_ + "/Country.mmdb.new";
    // Even rounds install db and odd rounds da, so the answer keeps switching. The last round, 59,
    // leaves da in place.
    WriteFile(tmp, i % 2 ? da : db);
    std::filesystem::rename(tmp, dir_ + "/Country.mmdb");
    ReloadIP();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A damaged file: the reader in use stays.
  WriteFile(dir_ + "/Country.mmdb", "garbage");
  ReloadIP();
  // Gives the threads time to look up through the kept reader after the failed reload.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without any completed lookup, a bad count of zero would prove nothing.
  EXPECT_GT(seen.load(), 0);
  const auto codes = IPInstance()->LookupCode(make_address("1.2.3.4"));
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_TRUE(codes[0] == "cn" || codes[0] == "us");

  // A good file again is picked up by the next reload.
  WriteFile(dir_ + "/Country.mmdb", db);
  ReloadIP();
  EXPECT_EQ(IPInstance()->LookupCode(make_address("5.5.5.5")), std::vector<std::string>{"de"});
}

}  // namespace
}  // namespace ostrel::mmdb
