// Rule matching for many domain-suffix and address rules: 10,000
// DOMAIN-SUFFIX and 10,000 IP-CIDR rules walked one by one, as the tunnel
// walks a rule list, against the structures that rule sets of the domain
// and ipcidr behaviours keep for the same entries (the succinct domain set
// and the address range set), in the same run. Per lookup; half the lookups
// hit a rule at a random position, half hit none. Prints the speed-up of
// each structure over its walk; fails below 50x.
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
#include "core/kernel/rules/parser.hpp"

namespace {

using namespace ostrel;

constexpr int kRules = 10000;
// Even, so that hits and misses, which alternate by index, are 512 each by construction; a power
// of two, so that the wrap-around in the timed loops is a cheap mask.
constexpr int kQueries = 1024;
constexpr double kRequiredRatio = 50;

// Aborts on a payload that does not parse, since a rule left out would shorten the walk and spoil
// the comparison.
constant::RulePtr MustParse(std::string_view type, const std::string& payload, std::vector<std::string> params = {}) {
  auto [rule, err] = rules::ParseRule(type, payload, "DIRECT", params, nullptr);
  if (err) {
    std::fprintf(stderr, "%s,%s: %s\n", std::string(type).c_str(), payload.c_str(), err.Text().c_str());
    std::abort();
  }
  return rule;
}

// The first rule of the list that matches, as the tunnel's walk does.
bool Walk(const std::vector<constant::RulePtr>& list, constant::Metadata& md) {
  // Static, so that building it is not charged to each lookup.
  static const constant::RuleMatchHelper helper;
  for (const auto& r : list)
    if (r->Match(md, helper).Matched) return true;
  return false;
}

// The same suffixes go into the rule list and into the set, and the generator's seed is fixed, so
// every run compares the two on the same entries.
struct DomainData {
  std::vector<constant::RulePtr> rules;
  std::shared_ptr<trie::DomainSet> set;
  std::vector<constant::Metadata> queries;

  DomainData() {
    std::mt19937 rng(1);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "de"};
    std::vector<std::string> suffixes;
    trie::DomainTrie<trie::Empty> trie;
    for (int i = 0; i < kRules; ++i) {
      suffixes.push_back("name" + std::to_string(rng() % 1000000) + "." + tlds[rng() % 6]);
      // The rule takes the bare suffix, the trie the same one behind "+.": name5.com and
      // +.name5.com. AnswersAgree checks that the two forms match alike.
      rules.push_back(MustParse("DOMAIN-SUFFIX", suffixes.back()));
      (void)trie.Insert("+." + suffixes.back(), trie::Empty{});
    }
    // Made once all suffixes are in; the trie is local to the constructor, and only the set is
    // kept.
    set = trie.NewDomainSet();
    for (int i = 0; i < kQueries; ++i) {
      constant::Metadata md;
      md.Host = i % 2 == 0 ? "www.cdn" + std::to_string(i) + "." + suffixes[rng() % suffixes.size()]
                           : "www.miss" + std::to_string(rng()) + "." + tlds[rng() % 6];
      queries.push_back(std::move(md));
    }
  }
};

// Built on first use. AnswersAgree calls this before the benchmarks run, so the building falls
// outside their timing; the same goes for Cidrs().
DomainData& Domains() {
  static DomainData d;
  return d;
}

struct CidrData {
  std::vector<constant::RulePtr> rules;
  cidr::IpCidrSet set;
  std::vector<constant::Metadata> queries;

  CidrData() {
    std::mt19937_64 rng(2);
    std::vector<constant::Prefix> prefixes;
    for (int i = 0; i < kRules; ++i) {
      // Every fourth prefix is IPv6: 2,500 of them beside 7,500 IPv4 ones.
      const bool v4 = i % 4 != 0;
      // Lengths run from /16 to /28 for IPv4 and from /32 to /64 for IPv6.
      const int bits = v4 ? 16 + static_cast<int>(rng() % 13) : 32 + static_cast<int>(rng() % 33);
      // For IPv6, the shift clears the top three bits and the constant sets them to 001, which
      // places the address in 2000::/3.
      const auto addr = v4 ? cidr::IpAddr::V4(static_cast<std::uint32_t>(rng()))
                           : cidr::IpAddr::V6(0x2000000000000000ull | (rng() >> 3), rng());
      const constant::Prefix prefix = constant::Prefix(addr.ToAsio(), bits).Masked();
      prefixes.push_back(prefix);
      rules.push_back(MustParse("IP-CIDR", prefix.String(), {"no-resolve"}));
      if (Error err = set.AddIpCidrForString(prefix.String())) std::abort();
    }
    (void)set.Merge();
    for (int i = 0; i < kQueries; ++i) {
      constant::Metadata md;
      if (i % 2 == 0) {  // inside a prefix: its first address plus random host bits
        const constant::Prefix& p = prefixes[rng() % prefixes.size()];
        const cidr::IpAddr first = cidr::IpAddr::First(p);
        // The number of bits left free: 12 for an IPv4 /20, 80 for an IPv6 /48.
        const int host = first.BitLen() - p.Bits();
        // A mask of the n lowest bits: low(12) is 0xfff and low(0) is 0. From 64 up it is all
        // ones, handled apart because shifting a 64-bit value by 64 or more is undefined.
        auto low = [](int n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; };
        // The host bits of the first address are zero, so OR fills them without leaving the
        // prefix. With 80 host bits, the low half is wholly random and the high half gets the
        // remaining 16.
        md.DstIP = first.Is4() ? cidr::IpAddr::V4(static_cast<std::uint32_t>(first.Low() | (rng() & low(host)))).ToAsio()
                               : cidr::IpAddr::V6(first.High() | (rng() & low(host > 64 ? host - 64 : 0)),
                                                  first.Low() | (rng() & low(host)))
                                     .ToAsio();
      } else {
        // Random addresses, IPv4 and IPv6 in turn. One may still fall inside a prefix by chance,
        // so the hits that AnswersAgree counts can exceed half.
        md.DstIP = i % 4 == 1 ? cidr::IpAddr::V4(static_cast<std::uint32_t>(rng())).ToAsio()
                              : cidr::IpAddr::V6(rng(), rng()).ToAsio();
      }
      queries.push_back(std::move(md));
    }
  }
};

CidrData& Cidrs() {
  static CidrData d;
  return d;
}

void BM_DomainSuffixRuleWalk(benchmark::State& state) {
  auto& d = Domains();
  std::size_t i = 0;
  // One lookup per iteration, hits and misses in turn. A hit passes about half the list on average
  // and a miss all 10,000 rules, so the mean is near 7,500 rules.
  for (auto _ : state) benchmark::DoNotOptimize(Walk(d.rules, d.queries[i++ % kQueries]));
}

void BM_DomainSuffixDomainSet(benchmark::State& state) {
  auto& d = Domains();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.set->MatchDomain(d.queries[i++ % kQueries].RuleHost()));
}

void BM_IpCidrRuleWalk(benchmark::State& state) {
  auto& d = Cidrs();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Walk(d.rules, d.queries[i++ % kQueries]));
}

void BM_IpCidrSet(benchmark::State& state) {
  auto& d = Cidrs();
  std::size_t i = 0;
  // DstIP can be dereferenced unchecked because CidrData sets it in both branches.
  for (auto _ : state) benchmark::DoNotOptimize(d.set.MatchIp(*d.queries[i++ % kQueries].DstIP));
}

// These function names are also the keys by which main looks up the times; rename them in both
// places, or the pair is skipped without failing.
BENCHMARK(BM_DomainSuffixRuleWalk);
BENCHMARK(BM_DomainSuffixDomainSet);
BENCHMARK(BM_IpCidrRuleWalk);
BENCHMARK(BM_IpCidrSet);

// The structures must answer as the rule walks do before their speed counts.
bool AnswersAgree() {
  auto& d = Domains();
  int hits = 0;
  for (auto& q : d.queries) {
    const bool want = Walk(d.rules, q);
    hits += want;
    if (d.set->MatchDomain(q.RuleHost()) != want) {
      std::fprintf(stderr, "domain answers differ for %s\n", q.Host.c_str());
      return false;
    }
  }
  auto& c = Cidrs();
  int cidrHits = 0;
  for (auto& q : c.queries) {
    const bool want = Walk(c.rules, q);
    cidrHits += want;
    if (c.set.MatchIp(*q.DstIP) != want) {
      std::fprintf(stderr, "address answers differ for %s\n", q.DstIP->to_string().c_str());
      return false;
    }
  }
  std::printf("lookups that hit a rule: %d of %d domains, %d of %d addresses\n", hits, kQueries, cidrHits, kQueries);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::Start(argc, argv)) return 1;
  // Runs ahead of the benchmarks, so a disagreement ends the program before any time is printed.
  if (!AnswersAgree()) return 1;
  benchreport::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // In each pair the structure comes first and its walk second. A pair with a side that did not
  // run, for instance because of a filter flag, is passed over and does not fail the program.
  const bool ok = benchreport::PrintSpeedUps(
      reporter, {{"BM_DomainSuffixDomainSet", "BM_DomainSuffixRuleWalk"}, {"BM_IpCidrSet", "BM_IpCidrRuleWalk"}},
      kRequiredRatio, 26);
  return ok ? 0 : 1;
}
