// GeoSite lookups per name (succinct and hash matchers, and the cached
// matcher a GEOSITE rule asks on every match) and GeoIP lookups per address
// (the GeoIP.dat matcher and the country MMDB reader), each against a linear
// scan of the same records in the same run. Prints the speed-up of each
// over its scan; fails below 10x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::testing::geo;

// The scans' cost grows with this count, so the speed-ups main prints hold for this size only.
constexpr int kRecords = 10000;
constexpr int kQueries = 1024;
// PrintSpeedUps gets this as the least ratio, and its verdict becomes the exit status.
constexpr double kRequiredRatio = 10;

// Lowers ASCII letters only; other bytes pass unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The seed is fixed, so each run gets the same records and names. Both matchers are built from the
// very list the scan reads, which makes their answers comparable.
struct SiteData {
  std::vector<geodata::Domain> records;
  std::vector<std::string> queries;
  router::DomainMatcherPtr succinct, mph;

  SiteData() {
    std::mt19937 rng(3);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "de"};
    for (int i = 0; i < kRecords; ++i) {
      geodata::Domain d;
      // Of 10000 records, 100 are keywords, 1900 full names (multiples of 5 that are not multiples
      // of 100) and 8000 domain suffixes.
      if (i % 100 == 0) {
        d.Type = geodata::Domain::Plain;
        d.Value = "kw" + std::to_string(rng() % 100000) + "x";
      } else {
        d.Type = i % 5 == 0 ? geodata::Domain::Full : geodata::Domain::Domain_;
        d.Value = "site" + std::to_string(rng() % 1000000) + "." + tlds[rng() % 6];
      }
      records.push_back(d);
    }
    for (int i = 0; i < kQueries; ++i) {
      const auto& r = records[rng() % records.size()];
      if (i % 2 == 0 && r.Type == geodata::Domain::Domain_) {
        queries.push_back("www.cdn" + std::to_string(i) + "." + r.Value);
      } else if (i % 2 == 0) {
        queries.push_back(r.Type == geodata::Domain::Plain ? "a" + r.Value + ".com" : r.Value);
      } else {
        queries.push_back("www.miss" + std::to_string(rng()) + "." + tlds[rng() % 6]);
      }
    }
    succinct = router::NewSuccinctMatcherGroup(records).value();
    mph = router::NewMphMatcherGroup(records).value();
  }
};

const SiteData& Sites() {
  static const SiteData d;
  return d;
}

// What the records say, one by one.
bool ScanSites(const std::vector<geodata::Domain>& records, std::string_view name) {
  const std::string n = Lower(std::string(name));
  for (const auto& r : records) {
    switch (r.Type) {
      case geodata::Domain::Plain:
        if (name.find(r.Value) != std::string_view::npos) return true;
        break;
      case geodata::Domain::Full:
        if (n == r.Value) return true;
        break;
      case geodata::Domain::Domain_:
        if (n == r.Value ||
            (n.size() > r.Value.size() && n.ends_with(r.Value) && n[n.size() - r.Value.size() - 1] == '.'))
          return true;
        break;
      default: break;
    }
  }
  return false;
}

// `records` and `ranges` hold the same networks in the same order: the first feeds the matcher,
// the second is the form ScanIPs compares. The MMDB file gets them as well, so all three should
// agree on each address.
struct IPData {
  struct Range {
    bool v4;
    std::uint64_t hi, lo, maskHi, maskLo;
  };
  std::vector<geodata::CIDR> records;
  std::vector<Range> ranges;
  std::vector<boost::asio::ip::address> queries;
  router::IPMatcherPtr matcher;
  std::string dir;
  mmdb::IPReaderPtr reader;

  // A mask of the low n bits: Low(16) is 0xFFFF. 64 is handled apart because shifting a 64-bit
  // value by 64 is undefined.
  static std::uint64_t Low(int n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

  IPData() {
    std::mt19937_64 rng(4);
    MmdbWriter w("GeoLite2-Country");
    // Disjoint IPv4 /24s and IPv6 /48s, so that the MMDB tree holds each
    // record whole.
    std::map<std::uint32_t, bool> used4;
    for (int i = 0; i < kRecords; ++i) {
      // Three records in four are IPv4, so 7500 /24s and 2500 /48s.
      const bool v4 = i % 4 != 0;
      geodata::CIDR c;
      Range r{};
      r.v4 = v4;
      if (v4) {
        std::uint32_t net;
        // Draws again until the /24 is new, since a repeated network would break the disjointness
        // the tree relies on.
        do net = static_cast<std::uint32_t>(rng()) & 0xFFFFFF00u;
        while (used4.count(net));
        used4[net] = true;
        c.Prefix = 24;
        // Most significant byte first, which is network order: 0x0A010200 becomes 10, 1, 2, 0.
        for (int k = 3; k >= 0; --k) c.Ip.push_back(static_cast<char>(net >> (8 * k)));
        // `hi` and `maskHi` stay zero for IPv4, so the upper half of the scan's comparison holds
        // for any IPv4 address.
        r.lo = net;
        r.maskLo = 0xFFFFFF00u;
        w.Insert(boost::asio::ip::address_v4(net).to_string() + "/24", CountryRecord("C" + std::to_string(i % 200)));
      } else {
        // The shift clears the top three bits and the constant sets them to 001, which places the
        // network in 2000::/3. Clearing the low 16 bits of this upper half leaves the 48 bits of
        // the prefix.
        const std::uint64_t hi = (0x2000000000000000ull | (rng() >> 3)) & ~Low(80 - 64);
        c.Prefix = 48;
        for (int k = 7; k >= 0; --k) c.Ip.push_back(static_cast<char>(hi >> (8 * k)));
        // The lower eight bytes are zero, filling the address up to 16 bytes.
        c.Ip.append(8, '\0');
        r.hi = hi;
        r.maskHi = ~Low(16);
        std::array<unsigned char, 16> b{};
        for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(hi >> (56 - 8 * k));
        w.Insert(boost::asio::ip::address_v6(b).to_string() + "/48", CountryRecord("C" + std::to_string(i % 200)));
      }
      records.push_back(c);
      ranges.push_back(r);
    }
    matcher = router::NewGeoIPMatcher(records).value();
    for (int i = 0; i < kQueries; ++i) {
      const Range& r = ranges[rng() % ranges.size()];
      // Even queries take a random host inside a known range, so they hit. Odd ones are random
      // IPv4 addresses; the 7500 /24s cover about 0.04% of that space, so nearly all of them miss.
      if (i % 2 == 0 && r.v4) {
        queries.push_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(r.lo | (rng() & 0xFF))));
      } else if (i % 2 == 0) {
        std::array<unsigned char, 16> b{};
        const std::uint64_t lo = rng();
        // Only bits below the /48 are random, so the address stays in its network.
        const std::uint64_t hi = r.hi | (rng() & Low(16));
        for (int k = 0; k < 8; ++k) {
          b[k] = static_cast<unsigned char>(hi >> (56 - 8 * k));
          b[8 + k] = static_cast<unsigned char>(lo >> (56 - 8 * k));
        }
        queries.push_back(boost::asio::ip::address_v6(b));
      } else {
        queries.push_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(rng())));
      }
    }
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/geo_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    WriteFile(dir + "/Country.mmdb", w.Build());
    reader = mmdb::OpenIPReader(dir + "/Country.mmdb").value();
  }
  ~IPData() { std::filesystem::remove_all(dir); }
};

// One instance serves the answer check and the GeoIP benchmarks, so the records and the database
// file are built once.
IPData& IPs() {
  static IPData d;
  return d;
}

// An IPv4 address goes into `lo` with `hi` zero, an IPv6 address is split into two big-endian
// halves, the same layout as Range.
bool ScanIPs(const std::vector<IPData::Range>& ranges, const boost::asio::ip::address& a) {
  std::uint64_t hi = 0, lo = 0;
  if (a.is_v4()) {
    lo = a.to_v4().to_uint();
  } else {
    const auto b = a.to_v6().to_bytes();
    for (int k = 0; k < 8; ++k) {
      hi = hi << 8 | b[k];
      lo = lo << 8 | b[8 + k];
    }
  }
  for (const auto& r : ranges)
    if (r.v4 == a.is_v4() && (hi & r.maskHi) == r.hi && (lo & r.maskLo) == r.lo) return true;
  return false;
}

// The cached matcher of a GEOSITE rule: a site file in a private home.
struct CachedSite {
  std::string dir;
  CachedSite() {
    char tmpl[] = "/tmp/geo_bench_site_XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<Dom> doms;
    for (const auto& r : Sites().records) doms.push_back({r.Type, r.Value, {}});
    WriteFile(dir + "/GeoSite.dat", EncodeSiteList({{"cn", doms}}));
    // These settings are process-wide, so they have to be in place before LoadGeoSiteMatcher looks
    // for the file.
    constant::KernelPaths().SetHomeDir(dir);
    constant::SetGeoSiteFileName("GeoSite.dat");
  }
  ~CachedSite() { std::filesystem::remove_all(dir); }
};

void BM_GeoSiteLinearScan(benchmark::State& state) {
  const auto& d = Sites();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ScanSites(d.records, d.queries[i++ % kQueries]));
}

void BM_GeoSiteSuccinct(benchmark::State& state) {
  const auto& d = Sites();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.succinct->ApplyDomain(d.queries[i++ % kQueries]));
}

void BM_GeoSiteMph(benchmark::State& state) {
  const auto& d = Sites();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.mph->ApplyDomain(d.queries[i++ % kQueries]));
}

void BM_GeoSiteRuleLookup(benchmark::State& state) {
  // Static, so the repetitions share one site file, and built ahead of the timed loop.
  static CachedSite site;
  const auto& d = Sites();
  std::size_t i = 0;
  for (auto _ : state) {
    // The load is inside the loop because a rule asks for its matcher on every match. On an error
    // the && stops before `m` is used.
    auto [m, err] = geodata::LoadGeoSiteMatcher("cn");
    benchmark::DoNotOptimize(!err && m->ApplyDomain(d.queries[i++ % kQueries]));
  }
}

void BM_GeoIPLinearScan(benchmark::State& state) {
  auto& d = IPs();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ScanIPs(d.ranges, d.queries[i++ % kQueries]));
}

void BM_GeoIPMatcher(benchmark::State& state) {
  auto& d = IPs();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.matcher->Match(d.queries[i++ % kQueries]));
}

// Times the whole path to a country code, not just a yes or no as BM_GeoIPMatcher does.
void BM_GeoIPMmdbLookup(benchmark::State& state) {
  auto& d = IPs();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.reader->LookupCode(d.queries[i++ % kQueries]));
}

// Five repetitions each, reported as aggregates, to keep one noisy run from deciding the ratio.
BENCHMARK(BM_GeoSiteLinearScan)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeoSiteSuccinct)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeoSiteMph)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeoSiteRuleLookup)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeoIPLinearScan)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeoIPMatcher)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeoIPMmdbLookup)->Repetitions(5)->ReportAggregatesOnly(true);

// The structures must give the scans' answers before their speed counts.
bool AnswersAgree() {
  const auto& s = Sites();
  int hits = 0;
  for (const auto& q : s.queries) {
    const bool want = ScanSites(s.records, q);
    hits += want;
    if (s.succinct->ApplyDomain(q) != want || s.mph->ApplyDomain(q) != want) {
      std::fprintf(stderr, "site answers differ for %s\n", q.c_str());
      return false;
    }
  }
  auto& ip = IPs();
  for (const auto& q : ip.queries) {
    const bool want = ScanIPs(ip.ranges, q);
    // An empty code means no record, so the reader disagrees when emptiness equals `want`: an
    // address in a range with an empty code gives true == true.
    if (ip.matcher->Match(q) != want || ip.reader->LookupCode(q).empty() == want) {
      std::fprintf(stderr, "address answers differ for %s\n", q.to_string().c_str());
      return false;
    }
  }
  std::printf("site queries matching: %d of %d\n", hits, kQueries);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::StartInterleaved(argc, argv)) return 1;
  log::SetLevel(log::LogLevel::WARNING);
  // Runs ahead of the benchmarks so that wrong answers end the program before any timing. It also
  // builds the shared site and address data.
  if (!AnswersAgree()) return 1;
  benchreport::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Each pair names a structure and the scan it is measured against; site lookups and address
  // lookups have their own scan.
  const bool ok = benchreport::PrintSpeedUps(reporter,
                                             {{"BM_GeoSiteSuccinct", "BM_GeoSiteLinearScan"},
                                              {"BM_GeoSiteMph", "BM_GeoSiteLinearScan"},
                                              {"BM_GeoSiteRuleLookup", "BM_GeoSiteLinearScan"},
                                              {"BM_GeoIPMatcher", "BM_GeoIPLinearScan"},
                                              {"BM_GeoIPMmdbLookup", "BM_GeoIPLinearScan"}},
                                             kRequiredRatio, 22);
  return ok ? 0 : 1;
}
