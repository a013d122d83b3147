// Start-up of TalvaneCore as the client starts it: launch, the pipe, the
// home directory, setupConfig and startListener, until the mixed port
// accepts. Two configurations: one rule, and 2,000 proxies with 50,000 rules;
// the large one against yaml-cpp's bare load of the same file in this run.
// Each phase is timed on its own, so a regression shows where it sits.
//
//   startup_bench [--rounds N] [--one-rule-only]
//
// --one-rule-only leaves out the large configuration, for profiling the
// small start alone.
// Medians of the rounds are printed with their ratios; nothing is enforced.
// TALVANE_BENCH_CORE points at another build of the core to compare two
// builds.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/report.hpp"
#include "bench/probe.hpp"
#include "testsupport/ports.hpp"

namespace {

using namespace benchprobe;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Head(int mixedPort) {
  return "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nlog-level: warning\nipv6: false\n";
}

std::string OneRule(int mixedPort) { return Head(mixedPort) + "rules:\n  - MATCH,DIRECT\n"; }

// Proxies of the common kinds, url-test groups over them, rules of every
// usual form; nothing in it is dialled during the start.
std::string Large(int mixedPort, int proxies, int rules) {
  std::string y = Head(mixedPort);
  y.reserve(8 << 20);
  y += "proxies:\n";
  const char* types[] = {"ss", "vmess", "trojan", "socks5", "http"};
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    y += "  - name: node-" + n + "\n    type: " + types[i % 5] + "\n    server: 127.0.0." + std::to_string(1 + i % 250) +
         "\n    port: " + std::to_string(1000 + i % 60000) + "\n";
    switch (i % 5) {
      case 0: y += "    cipher: aes-128-gcm\n    password: \"pw" + n + "\"\n    udp: true\n"; break;
      case 1:
        y += "    uuid: 0f6f8a5e-1111-4222-8333-" + std::string(12 - n.size(), '0') + n +
             "\n    alterId: 0\n    cipher: auto\n    network: ws\n    ws-opts:\n      path: /ws\n";
        break;
      case 2: y += "    password: \"pw" + n + "\"\n    sni: s" + n + ".example.com\n"; break;
      case 3: y += "    username: u" + n + "\n    password: p" + n + "\n    udp: true\n"; break;
      default: y += "    username: u" + n + "\n    password: p" + n + "\n"; break;
    }
  }
  constexpr int kGroups = 20;
  y += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    y += "  - name: auto-" + std::to_string(g) + "\n    type: select\n    proxies:\n";
    for (int i = g; i < proxies; i += kGroups) y += "      - node-" + std::to_string(i) + "\n";
  }
  y += "rules:\n";
  for (int i = 0; i + 1 < rules; ++i) {
    const std::string n = std::to_string(i);
    const std::string target = i % 3 == 0 ? "DIRECT" : "auto-" + std::to_string(i % kGroups);
    switch (i % 5) {
      case 0: y += "  - DOMAIN-SUFFIX,site" + n + ".example.com," + target + "\n"; break;
      case 1: y += "  - DOMAIN,www.host" + n + ".example.net," + target + "\n"; break;
      case 2: y += "  - DOMAIN-KEYWORD,kw" + n + "," + target + "\n"; break;
      case 3:
        y += "  - IP-CIDR,10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24," + target +
             ",no-resolve\n";
        break;
      default: y += "  - DST-PORT," + std::to_string(1 + i % 65000) + "," + target + "\n"; break;
    }
  }
  y += "  - MATCH,DIRECT\n";
  return y;
}

bool Accepts(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One start; the phases in milliseconds, empty when the core failed.
std::map<std::string, double> StartOnce(const std::string& binary, const std::string& (*config)(int)) {
  std::map<std::string, double> f;
  const int mixed = testsupport::FreePort();
  const std::string& yaml = config(mixed);
  const auto t0 = Clock::now();
  Core core(binary);
  if (!core.Ok()) return {};
  const auto t1 = Clock::now();
  core.Call("initVorta", Json{{"home-dir", core.Dir()}, {"version", 10}}.dump());
  const auto t2 = Clock::now();
  // Written as the client writes it, apart: on a busy disk the write alone
  // can take longer than the whole apply.
  core.WriteConfig(yaml);
  const auto tw = Clock::now();
  if (!core.ApplyWritten()) return {};
  const auto t3 = Clock::now();
  core.Call("startListener");
  const auto t4 = Clock::now();
  while (!Accepts(mixed)) {
    if (Ms(t4, Clock::now()) > 20000) return {};
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto t5 = Clock::now();
  f["launch to pipe"] = Ms(t0, t1);
  f["initVorta"] = Ms(t1, t2);
  f["config write"] = Ms(t2, tw);
  f["setupConfig"] = Ms(tw, t3);
  f["startListener"] = Ms(t3, t4);
  f["to accepting"] = Ms(t4, t5);
  f["total"] = Ms(t0, t5);
  // The write is this program's, to a disk whose journal can hold it for
  // tens of milliseconds now and then; the rest is the core's.
  f["total less write"] = f["total"] - f["config write"];
  return f;
}

using benchreport::Median;

std::string g_large;
const std::string& OneRuleText(int port) {
  static std::string s;
  s = OneRule(port);
  return s;
}
const std::string& LargeText(int port) {
  g_large = Large(port, 2000, 50000);
  return g_large;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool oneOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--one-rule-only") == 0) oneOnly = true;
  }
  const char* env = std::getenv("TALVANE_BENCH_CORE");
  const std::string binary = env ? env : TALVANE_CORE_BINARY;

  std::map<std::string, std::vector<double>> one, large;
  std::vector<double> yamlMs;
  for (int r = 0; r < rounds; ++r) {
    auto a = StartOnce(binary, OneRuleText);
    if (oneOnly) {
      for (auto& [k, v] : a) one[k].push_back(v);
      continue;
    }
    auto b = StartOnce(binary, LargeText);
    if (a.empty() || b.empty()) {
      std::fprintf(stderr, "TalvaneCore did not start\n");
      return 1;
    }
    for (auto& [k, v] : a) one[k].push_back(v);
    for (auto& [k, v] : b) large[k].push_back(v);
    const auto y0 = Clock::now();
    YAML::Node root = YAML::Load(g_large);
    yamlMs.push_back(Ms(y0, Clock::now()));
    if (!root.IsMap()) return 1;
  }
  std::printf("medians of %d rounds, ms\n", rounds);
  for (const char* k :
       {"launch to pipe", "initVorta", "config write", "setupConfig", "startListener", "to accepting", "total", "total less write"})
    std::printf("  %-16s  1 rule %8.2f   2,000 proxies / 50,000 rules %8.2f\n", k, Median(one[k]), Median(large[k]));
  if (oneOnly) return 0;
  const double y = Median(yamlMs);
  std::printf("yaml-cpp bare load of the large file: %.2f ms (%.1f MB)\n", y, g_large.size() / 1e6);
  std::printf("large start / yaml-cpp load: %.2fx\n", Median(large["total"]) / y);
  return 0;
}
