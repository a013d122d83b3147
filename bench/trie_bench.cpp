// Lookups in the domain trie, the succinct domain set and the address range
// set against a linear scan of the same 10,000 patterns, in the same run.
// Prints the speed-up of each structure over its scan against the 50x goal.
// The ratios are reported, not enforced: a slow machine must not fail a build;
// only answers that differ from the scans' end it with an error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/component/trie/domain_set.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/component/trie/unicode.hpp"

namespace {

using namespace ostrel;

constexpr int kPatterns = 10000;
constexpr int kQueries = 1024;
constexpr double kGoalRatio = 50;

struct DomainData {
  std::vector<std::string> suffixes;  // "name123.tld4", matched with every name below it
  std::vector<std::string> queries;   // half below some suffix, half below none
  trie::DomainTrie<trie::Empty> trie;
  std::shared_ptr<trie::DomainSet> set;

  DomainData() {
    std::mt19937 rng(1);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "de"};
    for (int i = 0; i < kPatterns; ++i) {
      suffixes.push_back("name" + std::to_string(rng() % 1000000) + "." + tlds[rng() % 6]);
      (void)trie.Insert("+." + suffixes.back(), trie::Empty{});
    }
    set = trie.NewDomainSet();
    for (int i = 0; i < kQueries; ++i) {
      if (i % 2 == 0) {
        queries.push_back("Www.Cdn" + std::to_string(i) + "." + suffixes[rng() % suffixes.size()]);
      } else {
        queries.push_back("www.miss" + std::to_string(rng()) + "." + tlds[rng() % 6]);
      }
    }
  }
};

const DomainData& Domains() {
  static const DomainData d;
  return d;
}

bool ScanSuffixes(const std::vector<std::string>& suffixes, std::string_view name) {
  const std::string lowered = trie::ToLower(name);
  const std::string_view n = lowered;
  for (const auto& s : suffixes) {
    if (n.size() == s.size() ? n == s
                             : n.size() > s.size() && n.ends_with(s) && n[n.size() - s.size() - 1] == '.')
      return true;
  }
  return false;
}

void BM_DomainLinearScan(benchmark::State& state) {
  const auto& d = Domains();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ScanSuffixes(d.suffixes, d.queries[i++ % kQueries]));
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto& d = Domains();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.set->Has(d.queries[i++ % kQueries]));
}

void BM_DomainTrieSearch(benchmark::State& state) {
  const auto& d = Domains();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.trie.Search(d.queries[i++ % kQueries]));
}

struct CidrData {
  struct Masked {
    bool v4;
    std::uint64_t hi, lo, maskHi, maskLo;
  };
  std::vector<Masked> prefixes;
  std::vector<cidr::IpAddr> queries;
  cidr::IpCidrSet set;

  CidrData() {
    std::mt19937_64 rng(2);
    for (int i = 0; i < kPatterns; ++i) {
      const bool v4 = i % 4 != 0;
      const int bits = v4 ? 16 + static_cast<int>(rng() % 13) : 32 + static_cast<int>(rng() % 33);
      const auto addr = v4 ? cidr::IpAddr::V4(static_cast<std::uint32_t>(rng()))
                           : cidr::IpAddr::V6(0x2000000000000000ull | (rng() >> 3), rng());
      (void)set.AddIpCidr(constant::Prefix(addr.ToAsio(), bits));
      const cidr::IpAddr first = cidr::IpAddr::First(constant::Prefix(addr.ToAsio(), bits));
      const int host = (v4 ? 32 : 128) - bits;
      auto low = [](int n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; };
      const std::uint64_t maskHi = v4 ? 0 : ~low(host > 64 ? host - 64 : 0);
      const std::uint64_t maskLo = v4 ? ~low(host) & 0xFFFFFFFFu : (host >= 64 ? 0 : ~low(host));
      prefixes.push_back({v4, first.High(), first.Low(), maskHi, maskLo});
    }
    (void)set.Merge();
    for (int i = 0; i < kQueries; ++i) {
      const Masked& p = prefixes[rng() % prefixes.size()];
      if (i % 2 == 0) {  // inside a prefix
        queries.push_back(p.v4 ? cidr::IpAddr::V4(static_cast<std::uint32_t>(p.lo | (rng() & ~p.maskLo & 0xFFFFFFFFu)))
                               : cidr::IpAddr::V6(p.hi | (rng() & ~p.maskHi), p.lo | (rng() & ~p.maskLo)));
      } else {
        queries.push_back(i % 4 == 1 ? cidr::IpAddr::V4(static_cast<std::uint32_t>(rng()))
                                     : cidr::IpAddr::V6(rng(), rng()));
      }
    }
  }
};

const CidrData& Cidrs() {
  static const CidrData d;
  return d;
}

bool ScanPrefixes(const std::vector<CidrData::Masked>& prefixes, const cidr::IpAddr& a) {
  for (const auto& p : prefixes) {
    if (p.v4 == a.Is4() && (a.High() & p.maskHi) == p.hi && (a.Low() & p.maskLo) == p.lo) return true;
  }
  return false;
}

void BM_CidrLinearScan(benchmark::State& state) {
  const auto& d = Cidrs();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ScanPrefixes(d.prefixes, d.queries[i++ % kQueries]));
}

void BM_IpCidrSetIsContain(benchmark::State& state) {
  const auto& d = Cidrs();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.set.IsContain(d.queries[i++ % kQueries]));
}

// Repeated and, by default, interleaved at random, so that a busy machine
// slows the structures and their scans alike; the ratios use the medians.
BENCHMARK(BM_DomainLinearScan)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DomainSetHas)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DomainTrieSearch)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CidrLinearScan)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IpCidrSetIsContain)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per iteration of every benchmark beside the console
// output.

// The structures must give the scan's answers before their speed counts.
bool AnswersAgree() {
  const auto& d = Domains();
  for (const auto& q : d.queries) {
    const bool want = ScanSuffixes(d.suffixes, q);
    if (d.set->Has(q) != want || (d.trie.Search(q) != nullptr) != want) {
      std::fprintf(stderr, "domain answers differ for %s\n", q.c_str());
      return false;
    }
  }
  const auto& c = Cidrs();
  for (const auto& q : c.queries) {
    if (c.set.IsContain(q) != ScanPrefixes(c.prefixes, q)) {
      std::fprintf(stderr, "address answers differ for %s\n", q.String().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::StartInterleaved(argc, argv)) return 1;
  if (!AnswersAgree()) return 1;
  benchreport::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* fast, const char* baseline) {
    const std::optional<double> r = reporter.Faster(fast, baseline);
    if (!r) return;
    std::printf("%-24s %8.1fx faster than %s (goal %.0fx: %s)\n", fast, *r, baseline, kGoalRatio,
                *r < kGoalRatio ? "below" : "met");
  };
  ratio("BM_DomainSetHas", "BM_DomainLinearScan");
  ratio("BM_DomainTrieSearch", "BM_DomainLinearScan");
  ratio("BM_IpCidrSetIsContain", "BM_CidrLinearScan");
  return 0;
}
