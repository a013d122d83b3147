// Cache-hit queries per second of the core's DNS server against dnsmasq and
// unbound (1 and 4 threads), all on loopback and measured the same way in
// one run: dnsperf asks one cached name with 1 and 8 clients. Also the
// server's CPU time per query and the core's resident memory idle and after
// a burst of queries (8 million by default). TalvaneCore runs as the client
// runs it: the built program on a pipe this program serves. Every figure is
// measured in each round and the medians are printed with their ratios; the
// ratios are reported, never enforced.
//
// With --miss-seconds, also the rate and the memory after that long of
// queries spread over 200,000 names, which the cache (4096 answers) cannot
// hold: every one of them goes the full way, upstream included.
//
//   dns_bench [--rounds N] [--seconds S] [--burst QUERIES] [--miss-seconds S] [--log-level L] [--only NAME]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/report.hpp"
#include "bench/probe.hpp"
#include "testsupport/ports.hpp"

namespace {

using namespace benchprobe;

// --- small socket helpers ------------------------------------------------------


// Ports for DNS servers, free for UDP and TCP, from below the ephemeral
// range: the servers listen on both, and busy neighbours leave many
// ephemeral ports held by closing connections.
std::vector<int> DnsPorts(std::size_t n) {
  std::vector<int> out;
  while (out.size() < n) {
    for (std::uint16_t p : testsupport::FreePorts(n)) {
      if (out.size() == n || std::find(out.begin(), out.end(), p) != out.end()) continue;
      int u = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = Loopback(p);
      const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(u);
      if (ok) out.push_back(p);
    }
  }
  return out;
}

// --- DNS load -------------------------------------------------------------------------

std::string CoreConfig(int dnsPort, int upstreamPort, const std::string& logLevel) {
  return "mixed-port: 0\nmode: rule\nlog-level: " + logLevel +
         "\nipv6: false\n"
         "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: normal\n  listen: 127.0.0.1:" +
         std::to_string(dnsPort) + "\n  nameserver: [127.0.0.1:" + std::to_string(upstreamPort) +
         "]\n  default-nameserver: [127.0.0.1:" + std::to_string(upstreamPort) + "]\nrules:\n  - MATCH,DIRECT\n";
}

benchreport::Figures g_figures;


}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double seconds = 3;
  long burst = 8000000;
  double missSeconds = 0;
  std::string logLevel = "warning", only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--burst") burst = std::stol(v);
    else if (k == "--miss-seconds") missSeconds = std::stod(v);
    else if (k == "--log-level") logLevel = v;
    else if (k == "--only") only = v;  // one server's name: the others are skipped (for profiling)
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  if (std::system("command -v dnsperf > /dev/null") != 0) {
    std::printf("dnsperf is not installed: nothing measured\n");
    return 0;
  }

  Origin origin;
  Core core(TALVANE_CORE_BINARY);
  if (!core.Ok()) {
    std::fprintf(stderr, "TalvaneCore did not connect to the pipe\n");
    return 0;
  }
  std::printf("core pid %d\n", core.Pid());
  const std::string dir = core.Dir();
  const std::vector<int> ports = DnsPorts(4);
  const int dnsPort = ports[0];
  core.Call("initVorta", Json{{"home-dir", dir}, {"version", 10}}.dump());
  if (!core.Apply(CoreConfig(dnsPort, origin.udpPort, logLevel))) return 0;

  const int dnsmasqPort = ports[1], unbound1Port = ports[2], unbound4Port = ports[3];
  pid_t dnsmasq = StartDnsmasq(dnsmasqPort, origin.udpPort, dir);
  pid_t unbound1 = StartUnbound(unbound1Port, origin.udpPort, 1, dir);
  pid_t unbound4 = StartUnbound(unbound4Port, origin.udpPort, 4, dir);
  for (int p : {dnsPort, dnsmasqPort, unbound1Port, unbound4Port})
    if (!WaitDns(p)) std::printf("  the server on port %d does not answer\n", p);
  const std::string queries = dir + "/queries.txt";
  std::ofstream(queries) << "cached.test A\n";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleRss = RssMiB(core.Pid());
  std::printf("core idle RSS %.1f MiB\n", idleRss);

  struct Target {
    const char* name;
    int port;
    pid_t pid;
  };
  const Target targets[] = {{"core", dnsPort, core.Pid()},
                            {"dnsmasq", dnsmasqPort, dnsmasq},
                            {"unbound1", unbound1Port, unbound1},
                            {"unbound4", unbound4Port, unbound4}};
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    for (int clients : {1, 8}) {
      for (const Target& t : targets) {
        if (!only.empty() && only != t.name) continue;
        const double cpu0 = CpuSeconds(t.pid);
        const auto t0 = std::chrono::steady_clock::now();
        const double q = Dnsperf(t.port, clients, seconds, 0, queries);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpuUs = q > 0 ? (CpuSeconds(t.pid) - cpu0) * 1e6 / (q * wall) : 0;
        const std::string key = std::string(t.name) + "/" + std::to_string(clients);
        g_figures.Put("qps/" + key, q);
        g_figures.Put("cpu/" + key, cpuUs);
        std::printf("  %-10s %d client(s): %8.0f q/s, %5.2f us CPU/query\n", t.name, clients, q, cpuUs);
      }
    }
  }

  double afterBurst = 0;
  if (burst > 0) {
    const double q = Dnsperf(dnsPort, 8, 0, burst, queries);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    afterBurst = RssMiB(core.Pid());
    std::printf("core RSS after %ld queries (%.0f q/s): %.1f MiB\n", burst, q, afterBurst);
  }

  double afterMisses = 0;
  if (missSeconds > 0) {
    const std::string names = dir + "/names.txt";
    {
      std::ofstream f(names);
      for (int i = 0; i < 200000; ++i) f << "n" << i << ".test A\n";
    }
    const double q = Dnsperf(dnsPort, 8, missSeconds, 0, names);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    afterMisses = RssMiB(core.Pid());
    std::printf("core RSS after %.0f s of distinct names (%.0f q/s): %.1f MiB\n", missSeconds, q, afterMisses);
  }

  auto ratio = [](const char* what, const std::string& a, const std::string& b, const char* goal) {
    const double x = g_figures.Get(a), y = g_figures.Get(b);
    std::printf("%-46s %10.2f / %10.2f = %6.2f   (goal %s)\n", what, x, y, y != 0 ? x / y : 0.0, goal);
  };
  std::printf("\nmedians of %d round(s), ratios (same run):\n", rounds);
  ratio("q/s 1 client, core / dnsmasq", "qps/core/1", "qps/dnsmasq/1", ">= 1");
  ratio("q/s 8 clients, core / dnsmasq", "qps/core/8", "qps/dnsmasq/8", "-");
  ratio("q/s 1 client, core / unbound 1 thread", "qps/core/1", "qps/unbound1/1", "-");
  ratio("q/s 1 client, core / unbound 4 threads", "qps/core/1", "qps/unbound4/1", "-");
  ratio("q/s 8 clients, core / unbound 1 thread", "qps/core/8", "qps/unbound1/8", "-");
  ratio("q/s 8 clients, core / unbound 4 threads", "qps/core/8", "qps/unbound4/8", ">= 1");
  ratio("CPU us/query 1 client, core / dnsmasq", "cpu/core/1", "cpu/dnsmasq/1", "-");
  if (burst > 0)
    std::printf("%-46s %10.2f / %10.2f = %6.2f   (goal <= 2)\n", "RSS MiB after the burst / idle", afterBurst, idleRss,
                afterBurst / idleRss);
  if (missSeconds > 0)
    std::printf("%-46s %10.2f / %10.2f = %6.2f   (goal <= 2)\n", "RSS MiB after the miss burst / idle", afterMisses,
                idleRss, afterMisses / idleRss);
  for (pid_t p : {dnsmasq, unbound1, unbound4}) Stop(p);
  return 0;
}
