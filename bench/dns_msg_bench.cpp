// Packing and unpacking a typical DNS answer (CNAME, three A records, an NS
// record and an OPT record), against a deep copy of the same message in the
// same run: a decode has to build the same strings and vectors a copy does,
// so the ratio shows what the wire work itself costs. Prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/dns/msg/msg.hpp"

namespace {

using namespace ostrel::dnsmsg;
namespace ip = boost::asio::ip;

RR Rec(std::string name, std::uint16_t type, std::uint32_t ttl, RData data) {
  RR rr;
  rr.name = std::move(name);
  rr.type = type;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

Msg TypicalAnswer() {
  Msg m;
  m.id = 0xbeef;
  m.response = m.recursionDesired = m.recursionAvailable = true;
  m.question.push_back({"www.example.com.", TypeA, ClassINET});
  m.answer.push_back(Rec("www.example.com.", TypeCNAME, 300, CNAME{"www.example.com.cdn.example.net."}));
  for (const char* a : {"203.0.113.10", "203.0.113.11", "203.0.113.12"}) {
    m.answer.push_back(Rec("www.example.com.cdn.example.net.", TypeA, 60, A{ip::make_address_v4(a)}));
  }
  m.authority.push_back(Rec("example.net.", TypeNS, 3600, NS{"ns1.example.net."}));
  RR opt;
  opt.name = ".";
  opt.type = TypeOPT;
  opt.cls = 1232;
  opt.data = OPT{};
  m.additional.push_back(opt);
  m.compress = true;
  return m;
}

// The 60-record reply a truncating UDP server meets.
Msg LargeAnswer() {
  Msg m = TypicalAnswer();
  for (int i = 0; i < 56; ++i) {
    m.answer.push_back(Rec("www.example.com.cdn.example.net.", TypeA, 60,
                           A{ip::make_address_v4("198.51.100." + std::to_string(i))}));
  }
  return m;
}

std::vector<std::uint8_t> Wire(const Msg& m) {
  std::vector<std::uint8_t> out;
  if (m.Pack(out)) std::abort();
  return out;
}

void BM_MsgCopy(benchmark::State& state) {
  const Msg m = TypicalAnswer();
  for (auto _ : state) {
    Msg c = m;
    benchmark::DoNotOptimize(c);
  }
}

void BM_Unpack(benchmark::State& state) {
  const auto wire = Wire(TypicalAnswer());
  Msg m;
  for (auto _ : state) {
    if (m.Unpack(wire)) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_PackCompressed(benchmark::State& state) {
  const Msg m = TypicalAnswer();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (m.Pack(out)) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_PackUncompressed(benchmark::State& state) {
  Msg m = TypicalAnswer();
  m.compress = false;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (m.Pack(out)) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_TruncateLargeTo512(benchmark::State& state) {
  const Msg big = LargeAnswer();
  for (auto _ : state) {
    Msg m = big;
    if (m.Truncate(MinMsgSize)) state.SkipWithError("truncate failed");
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK(BM_MsgCopy);
BENCHMARK(BM_Unpack);
BENCHMARK(BM_PackCompressed);
BENCHMARK(BM_PackUncompressed);
BENCHMARK(BM_TruncateLargeTo512);

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::Start(argc, argv)) return 1;
  // Timings only count for a codec that gets the message back.
  Msg back;
  if (back.Unpack(Wire(TypicalAnswer())) || !(back == TypicalAnswer())) {
    std::fprintf(stderr, "typical answer does not round-trip\n");
    return 1;
  }
  benchreport::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto base = reporter.realPerOp.find("BM_MsgCopy");
  if (base == reporter.realPerOp.end()) return 0;
  for (const char* name : {"BM_Unpack", "BM_PackCompressed", "BM_PackUncompressed", "BM_TruncateLargeTo512"}) {
    auto it = reporter.realPerOp.find(name);
    if (it != reporter.realPerOp.end()) {
      std::printf("%-24s %6.2fx the time of a message copy\n", name, it->second / base->second);
    }
  }
  return 0;
}
