// Large profiles: the kernel's YAML reader on two generated files, each read
// in a child process of its own so that its peak memory is its own, and the
// built core checking both files (validateConfig) and applying the
// 100,000-proxy one over its pipe while another action is asked every 100 ms.
// Then two fresh cores each apply a proxies file and list its proxies
// (getProxies): a quarter of the proxies, the baseline, and all of them.
//
//   large_profile_bench [--keys N] [--proxies N]
//
//   deep:    N keys (40,000), each a 50-deep flow map {a49: {a48: ... {a0: x}}}
//   proxies: N proxies (100,000) of the common kinds and one group over them
//
// Printed: each file's size, the read's time and peak memory over the file
// size, and for the apply its time, the core's peak memory and the longest
// wait of the other action; for each fresh core its apply and listing times,
// the reply's size and its peak memory. The aims: the reader within 20x the
// file, the apply within 15 s, the other action answered all along; the
// full listing within 5x the baseline's (a linear one takes 4x), the full
// apply and listing within 15 s together, the fresh core's peak within 20x
// its file. Missed aims are printed; nothing is enforced.
// TALVANE_BENCH_CORE points at another build of the core.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/probe.hpp"
#include "core/kernel/common/structure/yaml.hpp"

namespace {

using namespace benchprobe;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string Deep(int keys) {
  std::string y;
  y.reserve(static_cast<std::size_t>(keys) * 270);
  for (int k = 0; k < keys; ++k) {
    y += "k" + std::to_string(k) + ": ";
    for (int d = 49; d >= 0; --d) y += "{a" + std::to_string(d) + ": ";
    y += 'x';
    y.append(50, '}');
    y += '\n';
  }
  return y;
}

std::string Proxies(int mixedPort, int proxies) {
  std::string y = "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nlog-level: warning\nipv6: false\n";
  y.reserve(static_cast<std::size_t>(proxies) * 90);
  y += "proxies:\n";
  const char* types[] = {"ss", "trojan", "socks5", "http"};
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    y += "  - {name: node-" + n + ", type: " + types[i % 4] + ", server: 127.0.0." + std::to_string(1 + i % 250) +
         ", port: " + std::to_string(1000 + i % 60000);
    switch (i % 4) {
      case 0: y += ", cipher: aes-128-gcm, password: pw" + n + "}\n"; break;
      case 1: y += ", password: pw" + n + ", sni: s" + n + ".example.com}\n"; break;
      default: y += ", username: u" + n + ", password: p" + n + "}\n"; break;
    }
  }
  y += "proxy-groups:\n  - name: all\n    type: select\n    include-all-proxies: true\n";
  y += "rules:\n  - MATCH,all\n";
  return y;
}

double SelfMiB(const char* key) { return StatusMiB(::getpid(), key); }

// Reads text in a child and prints what it cost.
void ReadInChild(const char* name, const std::string& text) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const double before = SelfMiB("VmRSS:");
    const auto t0 = Clock::now();
    auto [v, err] = ostrel::structure::ParseYAML(text);
    const double ms = Ms(t0, Clock::now());
    const double peak = SelfMiB("VmHWM:") - before;
    const double file = static_cast<double>(text.size()) / (1 << 20);
    std::printf("read %-8s %6.1f MiB file: %8.0f ms, peak +%7.1f MiB = %5.1fx the file%s\n", name, file, ms, peak,
                peak / file, err ? (" (" + err.Text() + ")").c_str() : "");
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The core's check of a file of text; the time it took, or -1 when it
// refused the file.
double CheckMs(Core& core, const std::string& text) {
  core.WriteConfig(text);
  const auto t0 = Clock::now();
  const Json checked = core.Call("validateConfig", core.Dir() + "/config.yaml");
  return checked == "" ? Ms(t0, Clock::now()) : -1;
}

void Apply(const std::string& binary, int keys, int proxies) {
  const int mixed = testsupport::FreePort();
  const std::string yaml = Proxies(mixed, proxies);
  Core core(binary);
  if (!core.Ok()) {
    std::fprintf(stderr, "TalvaneCore did not start\n");
    return;
  }
  core.Call("initVorta", Json{{"home-dir", core.Dir()}, {"version", 10}}.dump());
  std::printf("validateConfig of the deep file: %.0f ms (-1: refused)\n", CheckMs(core, Deep(keys)));
  // The check the client asks for before it stores a profile.
  const double checkMs = CheckMs(core, yaml);
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread asker([&] {
    while (!done) {
      const auto t = Clock::now();
      core.Call("getIsInit");
      longest = std::max(longest, Ms(t, Clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = Clock::now();
  const bool ok = core.ApplyWritten();
  const double ms = Ms(t0, Clock::now());
  done = true;
  asker.join();
  std::printf("%d proxies (%.1f MiB file): validateConfig %s in %.0f ms; apply %s in %.0f ms; core peak %.0f MiB; "
              "longest getIsInit %.0f ms\n",
              proxies, static_cast<double>(yaml.size()) / (1 << 20), checkMs >= 0 ? "passed" : "FAILED", checkMs,
              ok ? "applied" : "FAILED", ms, StatusMiB(core.Pid(), "VmHWM:"), longest);
}

// The resident size once it has not fallen for a second (5 s at most).
double SettledRSS(pid_t pid) {
  double low = StatusMiB(pid, "VmRSS:");
  auto since = Clock::now();
  for (auto end = since + std::chrono::seconds(5); Clock::now() < end && Clock::now() - since < std::chrono::seconds(1);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = StatusMiB(pid, "VmRSS:");
    if (now < low - 0.5) since = Clock::now();
    low = std::min(low, now);
  }
  return low;
}

// A fresh core that applied a proxies file and listed its proxies.
struct Listed {
  double fileMiB = 0, applyMs = -1, listMs = -1, replyMiB = 0, peakMiB = 0, heldMiB = 0;
};

Listed ApplyAndList(const std::string& binary, int proxies) {
  Listed l;
  Core core(binary);
  if (!core.Ok()) return l;
  core.Call("initVorta", Json{{"home-dir", core.Dir()}, {"version", 10}}.dump());
  const std::string yaml = Proxies(testsupport::FreePort(), proxies);
  l.fileMiB = static_cast<double>(yaml.size()) / (1 << 20);
  core.WriteConfig(yaml);
  auto t0 = Clock::now();
  if (!core.ApplyWritten()) return l;
  l.applyMs = Ms(t0, Clock::now());
  const double appliedPeak = StatusMiB(core.Pid(), "VmHWM:");
  // What the applied state holds once the freed pages are given back: the
  // allocator returns them on its own within about a second.
  core.Call("forceGc");
  l.heldMiB = SettledRSS(core.Pid());
  t0 = Clock::now();
  const Json reply = core.Call("getProxies");
  if (!reply.is_object() || !reply.contains("proxies")) return l;
  l.listMs = Ms(t0, Clock::now());
  l.replyMiB = static_cast<double>(reply.dump().size()) / (1 << 20);
  l.peakMiB = StatusMiB(core.Pid(), "VmHWM:");
  std::printf("fresh core, %d proxies (%.1f MiB file): apply %.0f ms, getProxies %.0f ms (%.1f MiB reply), "
              "peak %.0f MiB = %.1fx the file (%.0f MiB before the listing, %.0f MiB held after the apply)\n",
              proxies, l.fileMiB, l.applyMs, l.listMs, l.replyMiB, l.peakMiB, l.peakMiB / l.fileMiB, appliedPeak,
              l.heldMiB);
  return l;
}

void Aim(bool met, const char* what) { std::printf("  aim %-44s %s\n", what, met ? "met" : "MISSED"); }

void Listings(const std::string& binary, int proxies) {
  const Listed base = ApplyAndList(binary, std::max(1, proxies / 4));
  const Listed full = ApplyAndList(binary, proxies);
  const bool ok = base.listMs > 0 && full.listMs >= 0;
  std::printf("getProxies: %.2fx the baseline's time for %.1fx the proxies\n", ok ? full.listMs / base.listMs : 0.0,
              static_cast<double>(proxies) / std::max(1, proxies / 4));
  Aim(ok && full.listMs <= 5 * base.listMs, "getProxies within 5x the baseline:");
  Aim(ok && full.applyMs + full.listMs <= 15000, "apply and getProxies within 15 s:");
  Aim(ok && full.peakMiB <= 20 * full.fileMiB, "core peak within 20x the file:");
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 40000, proxies = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--keys") == 0) keys = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--proxies") == 0) proxies = std::max(1, std::atoi(argv[++i]));
  }
  ReadInChild("deep", Deep(keys));
  ReadInChild("proxies", Proxies(7890, proxies));
  const char* env = std::getenv("TALVANE_BENCH_CORE");
  Apply(env ? env : TALVANE_CORE_BINARY, keys, proxies);
  Listings(env ? env : TALVANE_CORE_BINARY, proxies);
  return 0;
}
