// Converting a generated 10,000-line subscription (every share-link scheme,
// Base64-encoded as subscription services send it) into proxy entries.
// Baselines in the same run: the bare Base64 decode of the text, and
// yaml-cpp's load of the same entries written as a YAML (flow) document,
// which is what a provider reads when the content is YAML. Reports items/s
// and the ratios.
#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/report.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/log/log.hpp"

namespace {

using namespace ostrel;

// Both the number of links generated and the item count per iteration for the decode and
// conversion benchmarks. The YAML benchmark counts entries instead, so its items/s is on a
// slightly different footing when the two numbers differ.
constexpr int kLines = 10000;

std::string B64URL(std::string_view s) {
  std::string t = convert::Base64Encode(s, false);
  for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return t;
}

// i % 12 picks the link form, so the 10,000 lines hold 834 links of cases 0 to 3 and 833 of the
// others. The number itself goes into host, credentials or name to keep lines distinct: i = 25
// takes case 1 and gives an ssr link to s25.example.com on port 1025.
std::string Line(int i) {
  const std::string n = std::to_string(i);
  const std::string host = "s" + n + ".example.com";
  const std::string port = std::to_string(1000 + i % 60000);
  switch (i % 12) {
    case 0: return "ss://" + B64URL("aes-256-gcm:pw" + n) + "@" + host + ":" + port + "#ss-" + n;
    case 1: {
      // The values that could contain ':' or '&' are encoded on their own first, then the whole
      // body is encoded again. A reader therefore has to decode twice to reach the password, the
      // obfs parameter and the name.
      std::string body = host + ":" + port + ":auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + B64URL("pw" + n) +
                         "/?obfsparam=" + B64URL("cdn.example.com") + "&remarks=" + B64URL("ssr-" + n);
      return "ssr://" + B64URL(body);
    }
    case 2: {
      nlohmann::json j = {{"v", "2"},   {"ps", "vmess-" + n}, {"add", host},       {"port", 443},
                          {"id", "0f6f8a5e-1111-4222-8333-000000000000"},        {"aid", 0},
                          {"net", "ws"}, {"host", "cdn.example.com"}, {"path", "/ws?ed=2048"}, {"tls", "tls"}};
      return "vmess://" + convert::Base64Encode(j.dump());
    }
    case 3:
      return "vless://0f6f8a5e-1111-4222-8333-000000000000@" + host + ":443?security=reality&pbk=PUBKEY&sid=ab&sni=" +
             host + "&type=grpc&serviceName=svc&flow=xtls-rprx-vision#vless-" + n;
    case 4: return "trojan://pw" + n + "@" + host + ":443?sni=" + host + "&type=ws&path=%2Fws&alpn=h2,http/1.1#trojan-" + n;
    case 5: return "hysteria://" + host + ":" + port + "?peer=" + host + "&auth=a" + n + "&upmbps=10&downmbps=50#hy-" + n;
    case 6: return "hysteria2://auth" + n + "@" + host + ":" + port + "?sni=" + host + "&obfs=salamander&obfs-password=x#hy2-" + n;
    case 7: return "tuic://uuid" + n + ":pw@" + host + ":" + port + "?congestion_control=bbr&alpn=h3#tuic-" + n;
    case 8: return "socks5://u" + n + ":p@" + host + ":" + port + "#socks-" + n;
    // Unlike the other forms, this link has no '#' part, so it carries no name for its entry. User
    // and password are encoded together as one token.
    case 9: return "https://" + convert::Base64Encode("u" + n + ":p", false) + "@" + host + ":" + port;
    case 10: return "anytls://pw" + n + "@" + host + ":" + port + "?sni=" + host + "#anytls-" + n;
    // Port and protocol are both given twice, one port being a range, so a line need not stand for
    // exactly one entry. EntryCount asks the converter for the real number instead of assuming
    // kLines.
    default: return "mierus://u" + n + ":p@" + host + "?port=2000-2010&port=3000&protocol=TCP&protocol=UDP#mieru-" + n;
  }
}

// Built once, on the first call, and then shared. The benchmarks fetch it before their loops,
// which keeps the generation out of the timings.
const std::string& Subscription() {
  static const std::string text = [] {
    std::string plain;
    for (int i = 0; i < kLines; ++i) plain += Line(i) + "\r\n";
    return convert::Base64Encode(plain);
  }();
  return text;
}

// The converted entries as one YAML flow document (JSON is YAML).
const std::string& SameAsYAML() {
  // Derived from the converter's own output, so both parsers are measured on the same entries.
  // ordered_json keeps keys in insertion order, where the plain json type would sort them by name.
  static const std::string text = [] {
    auto [entries, err] = convert::ConvertsV2Ray(Subscription());
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["proxies"] = nlohmann::ordered_json::array();
    for (const auto& e : entries) doc["proxies"].push_back(structure::ToJSON(e));
    return doc.dump();
  }();
  return text;
}

// Costs one full conversion on the first call and nothing after that. main calls it while printing
// the header, before a benchmark runs.
std::size_t EntryCount() {
  static const std::size_t n = convert::ConvertsV2Ray(Subscription()).value().size();
  return n;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string& text = Subscription();
  for (auto _ : state) {
    // A fresh string per iteration, so allocating and growing the output is part of the measured
    // decode.
    std::string out;
    benchmark::DoNotOptimize(convert::tryDecodeBase64(text, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_YamlCppLoadSameEntries(benchmark::State& state) {
  const std::string& text = SameAsYAML();
  for (auto _ : state) {
    YAML::Node root = YAML::Load(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(EntryCount()));
}

void BM_ConvertsV2Ray(benchmark::State& state) {
  const std::string& text = Subscription();
  for (auto _ : state) {
    auto result = convert::ConvertsV2Ray(text);
    if (result.err()) state.SkipWithError(result.err().Text().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_YamlCppLoadSameEntries)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConvertsV2Ray)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::Start(argc, argv)) return 1;
  // Has to come before the header line, since EntryCount already runs a conversion there, and log
  // output during the benchmarks would be timed with them.
  log::SetLevel(log::LogLevel::SILENT);
  std::printf("subscription: %zu bytes of Base64, %d lines, %zu entries\n", Subscription().size(), kLines,
              EntryCount());
  benchreport::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& t = reporter.cpuPerOp;
  // A filter on the command line can leave benchmarks out. Looking a missing name up with [] would
  // add a zero and turn the ratios into divisions by zero, hence the contains checks.
  if (t.contains("BM_ConvertsV2Ray")) {
    // The recorded time is in milliseconds per iteration, and one iteration converts kLines lines.
    // At 20 ms this gives 10,000 / 0.02 = 500,000 lines/s.
    std::printf("ConvertsV2Ray: %.0f lines/s (CPU time)\n", kLines / (t["BM_ConvertsV2Ray"] / 1e3));
    if (t.contains("BM_YamlCppLoadSameEntries"))
      std::printf("ConvertsV2Ray %5.2fx yaml-cpp's load of the same entries (CPU time)\n",
                  t["BM_ConvertsV2Ray"] / t["BM_YamlCppLoadSameEntries"]);
    if (t.contains("BM_Base64Decode"))
      std::printf("ConvertsV2Ray %5.2fx the bare Base64 decode (CPU time)\n", t["BM_ConvertsV2Ray"] / t["BM_Base64Decode"]);
  }
  return 0;
}
