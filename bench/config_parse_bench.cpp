// Parsing a generated configuration of 5,000 proxies and 50,000 rules, against
// yaml-cpp's bare load of the same text in the same run. Prints the ratios;
// the aim is a full parse within 3x the bare load.
//
// The kernel's real constructors serve the slots they already fill (socks5
// and http outbounds, the built-ins, rules and their wrappers); the other
// slots (ss, vmess and trojan outbounds, groups, providers, health checks)
// hold the parser tests' fakes, which only record what they were given.
#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/report.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/config/tests/fake_services.hpp"
#include "core/kernel/log/log.hpp"

namespace {

using namespace ostrel;

constexpr int kProxies = 5000;
constexpr int kRules = 50000;
constexpr int kGroups = 20;

std::string Generate() {
  std::string y;
  // Reserves 8 MiB up front to spare the string repeated regrowth.
  y.reserve(8 << 20);
  y += "mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\n";
  y += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [\"https://1.1.1.1/dns-query\", 8.8.8.8]\n";
  y += "  nameserver-policy:\n    \"+.corp.example\": tcp://10.1.1.1\n";
  y += "hosts:\n  router.lan: 192.168.1.1\n";
  y += "proxies:\n";
  // The order must match the cases of the switch below, since both are picked by i % 5.
  const char* types[] = {"ss", "vmess", "trojan", "socks5", "http"};
  for (int i = 0; i < kProxies; ++i) {
    const std::string n = std::to_string(i);
    const char* type = types[i % 5];
    y += "  - name: node-" + n + "\n    type: " + type + "\n    server: s" + n + ".example.com\n    port: " +
         std::to_string(1000 + i % 60000) + "\n";
    switch (i % 5) {
      case 0: y += "    cipher: aes-128-gcm\n    password: \"pw" + n + "\"\n    udp: true\n"; break;
      case 1:
        // Pads the number to the 12 digits of a UUID's last group: proxy 6 gets eleven zeros and a
        // 6.
        y += "    uuid: 0f6f8a5e-1111-4222-8333-" + std::string(12 - n.size(), '0') + n +
             "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ws\n"
             "      headers: {Host: cdn.example.com}\n";
        break;
      case 2: y += "    password: \"pw" + n + "\"\n    sni: s" + n + ".example.com\n    skip-cert-verify: false\n"; break;
      case 3: y += "    username: u" + n + "\n    password: p" + n + "\n    udp: true\n"; break;
      default: y += "    username: u" + n + "\n    password: p" + n + "\n"; break;
    }
  }
  y += "proxy-providers:\n  sub1: {type: http, url: \"https://example.com/sub1\", interval: 3600, path: ./sub1.yaml}\n";
  y += "proxy-groups:\n";
  // 5000 / 20 = 250, so auto-0 lists node-0 to node-249 and auto-19 ends with node-4999. kProxies
  // must stay a multiple of kGroups, or the last proxies would belong to no group.
  const int perGroup = kProxies / kGroups;
  for (int g = 0; g < kGroups; ++g) {
    y += "  - name: auto-" + std::to_string(g) + "\n    type: url-test\n    url: https://www.gstatic.com/generate_204\n"
         "    interval: 300\n    proxies:\n";
    for (int i = g * perGroup; i < (g + 1) * perGroup; ++i) y += "      - node-" + std::to_string(i) + "\n";
  }
  y += "  - name: Proxy\n    type: select\n    use: [sub1]\n    proxies:\n";
  for (int g = 0; g < kGroups; ++g) y += "      - auto-" + std::to_string(g) + "\n";
  y += "rules:\n";
  // One short of kRules, as the MATCH line after the loop makes up the count.
  for (int i = 0; i < kRules - 1; ++i) {
    const std::string n = std::to_string(i);
    // Rule 0 goes to Proxy, rule 1 to auto-1, rule 2 to DIRECT, then the cycle repeats. The group
    // names have to be ones written above.
    const std::string target = i % 3 == 0 ? "Proxy" : i % 3 == 1 ? "auto-" + std::to_string(i % kGroups) : "DIRECT";
    switch (i % 5) {
      case 0: y += "  - DOMAIN-SUFFIX,site" + n + ".example.com," + target + "\n"; break;
      case 1: y += "  - DOMAIN,www.host" + n + ".example.net," + target + "\n"; break;
      case 2: y += "  - DOMAIN-KEYWORD,kw" + n + "," + target + "\n"; break;
      case 3:
        y += "  - IP-CIDR," + std::to_string(1 + i % 223) + "." + std::to_string(i % 256) + ".0.0/16," + target +
             ",no-resolve\n";
        break;
      default: y += "  - DST-PORT," + std::to_string(1 + i % 65000) + "," + target + "\n"; break;
    }
  }
  // MATCH takes whatever no earlier rule matched, so it has to stand last.
  y += "  - MATCH,Proxy\n";
  return y;
}

// Generated once and shared, so every benchmark reads the same bytes and their times can be
// divided by each other.
const std::string& Text() {
  static const std::string text = Generate();
  return text;
}

// Starts from a full set of fakes and then lays the real constructors over it, so a slot without a
// real one keeps its fake.
config::Services BenchServices() {
  config::Services s = config::fakes::NewServices();
  config::Services real = config::WiredServices(nullptr);
  auto take = [](auto& into, auto& from) {
    if (from) into = from;
  };
  take(s.NewDirect, real.NewDirect);
  take(s.NewReject, real.NewReject);
  take(s.NewRejectDrop, real.NewRejectDrop);
  take(s.NewCompatible, real.NewCompatible);
  take(s.NewPass, real.NewPass);
  take(s.NewPassRule, real.NewPassRule);
  take(s.NewProxy, real.NewProxy);
  take(s.ParseRulePayload, real.ParseRulePayload);
  take(s.ParseRule, real.ParseRule);
  take(s.NewRuleWrapper, real.NewRuleWrapper);
  if (real.ParseProxy) {
    // Both functions are captured by value before the slot is overwritten. Calling s.ParseProxy
    // from inside the lambda instead would lead back to the lambda itself. Only socks5 and http go
    // to the real parser; every other type goes to the fake.
    s.ParseProxy = [fake = s.ParseProxy, real = real.ParseProxy](const structure::Value& m, constant::ProxyPtr& out) {
      const std::string type = config::fakes::Text(m, "type");
      return type == "socks5" || type == "http" ? real(m, out) : fake(m, out);
    };
  }
  return s;
}

void BM_YamlCppLoad(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    // The tree is released at the end of each iteration, within the timing.
    YAML::Node root = YAML::Load(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_UnmarshalRawConfig(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    config::RawConfig raw;
    // A failed parse is reported as the benchmark's error and ends its loop, rather than being
    // timed as a result.
    if (Error e = config::UnmarshalRawConfig(text, raw)) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(raw);
  }
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Text();
  // Built once ahead of the loop, so setting up the services is not part of the parse time.
  const config::Services services = BenchServices();
  // Only the parse is timed, not the console lines of the kernel log.
  log::SetLevel(log::LogLevel::SILENT);
  for (auto _ : state) {
    config::Config cfg;
    if (Error e = config::Parse(text, services, cfg)) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(cfg);
    // Moving cfg into a scoped object makes the release happen while the clock is stopped. Left to
    // the end of the loop body, it would run after ResumeTiming and be counted.
    state.PauseTiming();
    { config::Config released = std::move(cfg); }
    state.ResumeTiming();
  }
}

// The names of these three functions are also the keys main looks up for its ratios, so renaming
// one means changing the string there.
BENCHMARK(BM_YamlCppLoad)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_UnmarshalRawConfig)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (!benchreport::Start(argc, argv)) return 1;
  // The call to Text generates the configuration here, before any benchmark runs. The group count
  // adds one for the select group Proxy beside the 20 auto groups.
  std::printf("configuration: %zu bytes, %d proxies, %d rules, %d groups\n", Text().size(), kProxies, kRules,
              kGroups + 1);
  benchreport::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // CPU time is the steadier measure on a loaded machine; both run on one
  // thread.
  const char* base = "BM_YamlCppLoad";
  // Without a figure for the bare load, as when a filter leaves it out, there is nothing to divide
  // by, and the program ends normally without ratios.
  if (!reporter.realPerOp.contains(base)) return 0;
  for (const char* name : {"BM_UnmarshalRawConfig", "BM_Parse"}) {
    if (!reporter.realPerOp.contains(name)) continue;
    // Both ratios are time per operation over the base's: 250 ms against 100 ms prints as 2.50x.
    std::printf("%-24s %5.2fx yaml-cpp's bare load (real time), %5.2fx (CPU time)\n", name,
                reporter.realPerOp[name] / reporter.realPerOp[base], reporter.cpuPerOp[name] / reporter.cpuPerOp[base]);
  }
  return 0;
}
