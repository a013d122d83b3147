// The cost of a new connection and of a cached DNS answer, TalvaneCore
// against small independent servers, all measured in one run:
//
//   - connections per second through the mixed port (SOCKS5), with 1 and 8
//     clients, against microsocks (SOCKS5), tinyproxy (HTTP CONNECT), the
//     least event-loop SOCKS5 proxy there is (bench/least_socks.hpp, which
//     shows how far any proxy gets on the machine) and a bare connection to
//     the origin; each connection asks the origin for 64 bytes and closes;
//   - the server's CPU time per connection (user + system of its process),
//     and the user part alone;
//   - time to first byte, p50: from connect() to the first byte of the answer;
//   - the same rate with 50,000 rules before MATCH;
//   - 16 parallel 128 MiB downloads through the mixed port against the same
//     downloads straight from a bulk origin, and through the least relay
//     there is (a thread per connection splicing both ways), which shows
//     what one relay hop costs on the machine;
//   - cache-hit queries per second of the core's DNS server against dnsmasq
//     and unbound (1 and 4 threads), with dnsperf at 1 and 8 clients;
//   - the core's resident memory idle, after 5,000 idle connections close and
//     after a burst of DNS queries.
//
// TalvaneCore runs as the client runs it: the built program on a pipe this
// program serves. Every figure is measured in each round and the medians of
// the rounds are printed with their ratios. The ratios are reported, never
// enforced; each proxy's ratio is printed beside the bare pair's of the same
// run (bench/ceiling.hpp), and one past it, in a round or over the medians,
// is printed as an error and the program exits with 2. The machine's load
// is printed with every round.
//
// Every server (TalvaneCore, microsocks, tinyproxy, the DNS servers) runs on
// the same few cores, the origin on one of its own and the clients on the
// rest, so no contestant gets more of the machine than another; the
// contestants take turns within a round, each round in a different order.
// The bare pair (clients straight to the origin) shows what the machine can
// do without a proxy at all.
//
//   conn_bench [--rounds N] [--seconds S] [--dns-burst QUERIES] [--rules N] [--streams N] [--log-level L]
//              [--only NAME] [--server-cores N] [--hold S]
//
// --server-cores 0 leaves every process on every core it may use. --hold
// keeps everything up S seconds after the run; the ports printed at the
// start are where to point strace or perf at each server meanwhile.
//
// --rules 1, --streams 0 and --dns-burst 0 leave out the rule walk, the
// parallel downloads and the DNS burst, for quick comparisons of two builds.
// TALVANE_BENCH_CORE names the build to measure; TALVANE_BENCH_CORE_B a
// second one, run as "core-b" in the same rounds (--only core keeps both),
// with the medians of its round-by-round ratios to the first printed last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ceiling.hpp"
#include "bench/least_relay.hpp"
#include "bench/least_socks.hpp"
#include "bench/report.hpp"
#include "bench/probe.hpp"
#include "testsupport/ports.hpp"

namespace {

using namespace benchprobe;
using Clock = std::chrono::steady_clock;

// --- small socket helpers ------------------------------------------------------

void WaitListening(int port) {
  for (int i = 0; i < 300; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A bulk origin for parallel downloads, a thread per connection: each asks
// with a 4-byte big-endian length and gets that many bytes, then the end.
struct BulkOrigin {
  int port = 0;
  int fd = -1;
  std::thread acceptor;
  BulkOrigin() {
    std::uint16_t p = 0;
    fd = testsupport::ListenLoopback(256, p);
    port = p;
    acceptor = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          static char block[1 << 16];
          unsigned char len[4];
          if (ReadN(c, len, 4)) {
            std::size_t want = (std::size_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
            while (want > 0) {
              std::size_t k = std::min(want, sizeof block);
              if (!SendAll(c, block, k)) break;
              want -= k;
            }
          }
          ::shutdown(c, SHUT_WR);
          char sink[64];
          while (::recv(c, sink, sizeof sink, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~BulkOrigin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
  }
};

std::string CoreConfig(int mixedPort, int dnsPort, int upstreamPort, int rules, const std::string& logLevel) {
  std::string y = "mixed-port: " + std::to_string(mixedPort) + "\nmode: rule\nlog-level: " + logLevel +
                  "\nipv6: false\n"
                  "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: normal\n  listen: 127.0.0.1:" +
                  std::to_string(dnsPort) + "\n  nameserver: [127.0.0.1:" + std::to_string(upstreamPort) +
                  "]\n  default-nameserver: [127.0.0.1:" + std::to_string(upstreamPort) + "]\nrules:\n";
  // Rules that never match the benchmark's connections (which go to
  // 127.0.0.1 by address): names, suffixes and networks, in runs of a kind.
  for (int i = 0; i + 1 < rules; ++i) {
    int kind = (i / 500) % 3;
    if (kind == 0) y += "  - DOMAIN-SUFFIX,s" + std::to_string(i) + ".example,REJECT\n";
    else if (kind == 1) y += "  - DOMAIN,d" + std::to_string(i) + ".example,REJECT\n";
    else
      y += "  - IP-CIDR,10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
           ".0/24,REJECT,no-resolve\n";
  }
  y += "  - MATCH,DIRECT\n";
  return y;
}

// --- cores --------------------------------------------------------------------------

std::string CoreList(const std::vector<int>& cores) {
  std::string s;
  for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// --- connection load -------------------------------------------------------------------

enum class Via { Bare, Socks, Http };

// One connection to the origin through the proxy at port, ready for the
// request; -1 when the connect failed, -2 when the proxy refused or broke off.
int Open(Via via, int port, int originPort) {
  int fd = Connect(via == Via::Bare ? originPort : port);
  if (fd < 0 || via == Via::Bare) return fd;
  if (via == Via::Socks) {
    // Greeting and request in two steps: not every server reads ahead.
    unsigned char hello[] = {5, 1, 0};
    unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(originPort >> 8),
                           static_cast<unsigned char>(originPort & 0xff)};
    unsigned char reply[10];
    if (SendAll(fd, hello, sizeof hello) && ReadN(fd, reply, 2) && SendAll(fd, req, sizeof req) &&
        ReadN(fd, reply, 10) && reply[1] == 0)
      return fd;
  } else {
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(originPort) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(originPort) + "\r\n\r\n";
    std::string head;
    char c;
    if (SendAll(fd, req.data(), req.size())) {
      while (head.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
          if (head.compare(9, 3, "200") == 0) return fd;
          break;
        }
      }
    }
  }
  ::close(fd);
  return -2;
}

std::string Sprintf1(const char* fmt, double v) {
  char b[32];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

struct ConnFigures {
  double rate = 0;     // connections per second
  double cpuUs = 0;    // server CPU per connection
  double userUs = 0;   // the part of it in the server's own code
  double ttfbMs = 0;   // p50
  double switches = 0; // context switches of the server's threads per connection
  long failed = 0;
  // Where the failed connections ended: connect, proxy handshake, answer.
  long failedConnect = 0, failedHandshake = 0, failedAnswer = 0;
};

ConnFigures LoadConnections(Via via, int port, int originPort, pid_t server, int clients, double seconds) {
  std::atomic<long> failedConnect{0}, failedHandshake{0};
  const CpuTimes cpu0 = server > 0 ? CpuSplit(server) : CpuTimes{};
  long switches0 = server > 0 ? ContextSwitches(server) : 0;
  ConnLoop loop = LoopConnections(
      clients, seconds, [&] { return Open(via, port, originPort); },
      [&](int fd) { ++(fd == -1 ? failedConnect : failedHandshake); });
  const long done = loop.done;
  ConnFigures f;
  f.rate = static_cast<double>(done) / loop.seconds;
  f.failedConnect = failedConnect.load();
  f.failedHandshake = failedHandshake.load();
  f.failedAnswer = loop.failedAnswer;
  f.failed = f.failedConnect + f.failedHandshake + f.failedAnswer;
  if (server > 0 && done > 0) {
    const CpuTimes cpu = CpuSplit(server);
    f.cpuUs = (cpu.Total() - cpu0.Total()) * 1e6 / static_cast<double>(done);
    f.userUs = (cpu.user - cpu0.user) * 1e6 / static_cast<double>(done);
    f.switches = static_cast<double>(ContextSwitches(server) - switches0) / static_cast<double>(done);
  }
  std::vector<double>& all = loop.ttfbMs;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
    f.ttfbMs = all[all.size() / 2];
  }
  return f;
}

// MB/s of `streams` parallel downloads of `bytes` each through the SOCKS5
// port (or straight to the origin with port 0).
double ParallelDownload(int port, int originPort, int streams, std::size_t bytes) {
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      int fd = Open(port ? Via::Socks : Via::Bare, port, originPort);
      if (fd < 0) return;
      const unsigned char len[4] = {static_cast<unsigned char>(bytes >> 24), static_cast<unsigned char>(bytes >> 16),
                                    static_cast<unsigned char>(bytes >> 8), static_cast<unsigned char>(bytes)};
      static thread_local char buf[1 << 16];
      std::size_t got = 0;
      if (SendAll(fd, len, 4)) {
        for (;;) {
          ssize_t k = ::recv(fd, buf, sizeof buf, 0);
          if (k <= 0) break;
          got += static_cast<std::size_t>(k);
        }
      }
      ::close(fd);
      total += got;
    });
  }
  for (auto& t : threads) t.join();
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (total.load() < bytes * static_cast<std::size_t>(streams)) std::printf("  streams: short download\n");
  return static_cast<double>(total.load()) / 1e6 / dt;
}

// Opens n connections through the SOCKS5 port, keeps them idle, closes them.
void IdleConnections(int port, int originPort, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Open(Via::Socks, port, originPort);
    if (fd >= 0) fds.push_back(fd);
  }
  if (static_cast<int>(fds.size()) < n) std::printf("  idle: %zu of %d connections opened\n", fds.size(), n);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : fds) ::close(fd);
}

// --- the run -----------------------------------------------------------------------------

benchreport::Figures g_figures;


}  // namespace

int main(int argc, char** argv) {
  // The least proxy runs as a program of its own, like the other servers:
  // this one again, with --serve-least-socks PORT LOOPS.
  if (argc == 4 && std::string(argv[1]) == "--serve-least-socks") {
    leastsocks::Proxy proxy(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]));
    if (!proxy.Ok()) return 1;
    for (;;) ::pause();
  }
  int rounds = 3, rules = 50000;
  double seconds = 2;
  long dnsBurst = 8000000;
  std::string logLevel = "warning", only;
  int hold = 0, streams = 16, serverCores = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--dns-burst") dnsBurst = std::stol(v);
    else if (k == "--rules") rules = std::stoi(v);
    else if (k == "--streams") streams = std::stoi(v);
    else if (k == "--log-level") logLevel = v;
    else if (k == "--only") only = v;  // one target's name: the others are skipped (for profiling)
    else if (k == "--server-cores") serverCores = std::stoi(v);
    else if (k == "--hold") hold = std::stoi(v);  // seconds to keep everything up at the end (to inspect)
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  // Servers on the first cores this program may use, the origin on the
  // next one, the clients (this program's threads) on the rest.
  std::vector<int> serverSet, originSet, clientSet;
  if (serverCores > 0) {
    const std::vector<int> allowed = AllowedCores();
    if (static_cast<int>(allowed.size()) >= serverCores + 2) {
      serverSet.assign(allowed.begin(), allowed.begin() + serverCores);
      originSet.assign(allowed.begin() + serverCores, allowed.begin() + serverCores + 1);
      clientSet.assign(allowed.begin() + serverCores + 1, allowed.end());
      std::printf("cores: servers %s, origin %s, clients %s\n", CoreList(serverSet).c_str(),
                  CoreList(originSet).c_str(), CoreList(clientSet).c_str());
    } else {
      std::printf("cores: %zu, too few to keep servers, origin and clients apart; nothing pinned\n", allowed.size());
    }
  }
  PinSelf(originSet);
  Origin origin;
  PinSelf(serverSet);
  // TALVANE_BENCH_CORE points at another build of the core, to compare two
  // builds in interleaved runs.
  const char* coreBinary = std::getenv("TALVANE_BENCH_CORE");
  Core core(coreBinary ? coreBinary : TALVANE_CORE_BINARY);
  if (!core.Ok()) {
    std::fprintf(stderr, "TalvaneCore did not connect to the pipe\n");
    return 1;
  }
  std::printf("core pid %d\n", core.Pid());
  const std::string dir = core.Dir();
  const int mixed = testsupport::FreePort(), dnsPort = testsupport::FreeTcpUdpPort();
  // Brings a core up on its own home with cfg, its mixed port accepting.
  auto serve = [&](Core& c, const std::string& cfg, int port) {
    c.Call("initVorta", Json{{"home-dir", c.Dir()}, {"version", 10}}.dump());
    if (std::getenv("TALVANE_BENCH_LOG")) c.Call("startLog");
    if (!c.Apply(cfg)) return false;
    c.Call("startListener");
    WaitListening(port);
    return true;
  };
  const std::string oneRule = CoreConfig(mixed, dnsPort, origin.udpPort, 1, logLevel);
  if (!serve(core, oneRule, mixed)) return 1;
  // TALVANE_BENCH_CORE_B: a second build, measured as "core-b" beside the
  // first in the same rounds, so that a drifting machine slows both alike.
  std::unique_ptr<Core> coreB;
  const int mixedB = testsupport::FreePort();
  if (const char* b = std::getenv("TALVANE_BENCH_CORE_B")) {
    coreB = std::make_unique<Core>(b);
    if (!coreB->Ok()) {
      std::fprintf(stderr, "the second core did not connect to the pipe\n");
      return 1;
    }
    if (!serve(*coreB, CoreConfig(mixedB, testsupport::FreeTcpUdpPort(), origin.udpPort, 1, logLevel), mixedB))
      return 1;
    std::printf("core-b pid %d\n", coreB->Pid());
  }

  // The rule walk's two cores, one rule and many before MATCH, started and
  // pinned alike now and measured in turn: applying the other config to one
  // core between the two runs would leave the apply's own work (the release
  // of the rules it replaced) in one of them, and the core of the rounds
  // above would have served far more than the other.
  std::unique_ptr<Core> walkOne, walkMany;
  const int mixedOne = testsupport::FreePort(), mixedMany = testsupport::FreePort();
  if (rules > 1) {
    walkOne = std::make_unique<Core>(coreBinary ? coreBinary : TALVANE_CORE_BINARY);
    walkMany = std::make_unique<Core>(coreBinary ? coreBinary : TALVANE_CORE_BINARY);
    if (!walkOne->Ok() || !walkMany->Ok()) {
      std::fprintf(stderr, "a core of the rule walk did not connect to the pipe\n");
      return 1;
    }
    if (!serve(*walkOne, CoreConfig(mixedOne, testsupport::FreeTcpUdpPort(), origin.udpPort, 1, logLevel), mixedOne) ||
        !serve(*walkMany, CoreConfig(mixedMany, testsupport::FreeTcpUdpPort(), origin.udpPort, rules, logLevel),
               mixedMany))
      return 1;
  }

  const int msPort = testsupport::FreePort(), tpPort = testsupport::FreePort();
  pid_t microsocks = Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(msPort)});
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << tpPort << "\nListen 127.0.0.1\nMaxClients 1000\n"
                                         << "Allow 127.0.0.1\nLogLevel Critical\nTimeout 600\n";
  pid_t tinyproxy = Spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  // One loop per server core, as the core runs one thread per core it has.
  const int lsPort = testsupport::FreePort();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::size_t loops = serverSet.empty() ? std::max<std::size_t>(1, AllowedCores().size()) : serverSet.size();
  pid_t leastProxy = Spawn({self, "--serve-least-socks", std::to_string(lsPort), std::to_string(loops)});
  // The DNS servers bind TCP as well as UDP, and the load before this leaves
  // ephemeral ports in TIME_WAIT: their ports come from below that range.
  std::vector<int> dnsPorts{dnsPort};
  while (dnsPorts.size() < 4) {
    int p = testsupport::FreeTcpUdpPort();
    if (std::find(dnsPorts.begin(), dnsPorts.end(), p) == dnsPorts.end()) dnsPorts.push_back(p);
  }
  const int dnsmasqPort = dnsPorts[1], unbound1Port = dnsPorts[2], unbound4Port = dnsPorts[3];
  pid_t dnsmasq = StartDnsmasq(dnsmasqPort, origin.udpPort, dir);
  pid_t unbound1 = StartUnbound(unbound1Port, origin.udpPort, 1, dir);
  pid_t unbound4 = StartUnbound(unbound4Port, origin.udpPort, 4, dir);
  WaitListening(msPort);
  WaitListening(tpPort);
  WaitListening(lsPort);
  // Where to point strace, perf or a driver of one's own while --hold keeps
  // everything up.
  std::printf("ports: core mixed %d, microsocks %d, tinyproxy %d, least proxy %d, origin %d\n", mixed, msPort, tpPort,
              lsPort, origin.tcpPort);
  // Everything started from here on (the clients, dnsperf) and this
  // program's own threads go to the clients' cores.
  PinProcess(::getpid(), clientSet);
  for (int p : {dnsPort, dnsmasqPort, unbound1Port, unbound4Port})
    if (!WaitDns(p)) std::printf("  the DNS server on port %d does not answer: its figures read 0\n", p);
  const std::string queries = dir + "/queries.txt";
  std::ofstream(queries) << "cached.test A\n";

  // Warm up every path once.
  LoadConnections(Via::Socks, mixed, origin.tcpPort, 0, 1, 0.3);
  if (coreB) LoadConnections(Via::Socks, mixedB, origin.tcpPort, 0, 1, 0.3);
  LoadConnections(Via::Socks, msPort, origin.tcpPort, 0, 1, 0.3);
  LoadConnections(Via::Http, tpPort, origin.tcpPort, 0, 1, 0.3);
  LoadConnections(Via::Socks, lsPort, origin.tcpPort, 0, 1, 0.3);
  const double idleRss = RssMiB(core.Pid());
  std::printf("core idle RSS %.1f MiB\n", idleRss);

  struct Target {
    const char* name;
    Via via;
    int port;
    pid_t pid;
  };
  std::vector<Target> targets = {{"bare", Via::Bare, 0, 0},
                            {"core", Via::Socks, mixed, core.Pid()},
                            {"microsocks", Via::Socks, msPort, microsocks},
                            {"tinyproxy", Via::Http, tpPort, tinyproxy},
                            {"least-proxy", Via::Socks, lsPort, leastProxy}};
  if (coreB) targets.insert(targets.begin() + 2, Target{"core-b", Via::Socks, mixedB, coreB->Pid()});
  struct DnsTarget {
    const char* name;
    int port;
  };
  const std::vector<DnsTarget> dnsTargets = {
      {"core", dnsPort}, {"dnsmasq", dnsmasqPort}, {"unbound1", unbound1Port}, {"unbound4", unbound4Port}};

  benchceiling::Printer ceilings;
  const std::string loadAtStart = benchceiling::Load();
  std::printf("%s\n", loadAtStart.c_str());
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d (%s)\n", r + 1, benchceiling::Load().c_str());
    for (int clients : {1, 8}) {
      std::map<std::string, ConnFigures> inRound;
      std::vector<const Target*> order;
      for (std::size_t k = 0; k < targets.size(); ++k)
        order.push_back(&targets[(k + static_cast<std::size_t>(r)) % targets.size()]);
      // The two builds go first in turn.
      if (coreB) {
        auto a = std::find_if(order.begin(), order.end(), [](const Target* t) { return t->name == std::string("core"); });
        auto b = std::find_if(order.begin(), order.end(), [](const Target* t) { return t->name == std::string("core-b"); });
        if ((a < b) != (r % 2 == 0)) std::iter_swap(a, b);
      }
      for (const Target* tp : order) {
        const Target& t = *tp;
        // --only core keeps the second build too.
        if (!only.empty() && only != t.name && !(only == "core" && std::string(t.name) == "core-b")) continue;
        ConnFigures f = LoadConnections(t.via, t.port, origin.tcpPort, t.pid, clients, seconds);
        std::string key = std::string(t.name) + "/" + std::to_string(clients);
        inRound[t.name] = f;
        g_figures.Put("rate/" + key, f.rate);
        g_figures.Put("cpu/" + key, f.cpuUs);
        g_figures.Put("user/" + key, f.userUs);
        g_figures.Put("system/" + key, f.cpuUs - f.userUs);
        g_figures.Put("ttfb/" + key, f.ttfbMs);
        g_figures.Put("switches/" + key, f.switches);
        std::string failures;
        if (f.failed)
          failures = " (" + std::to_string(f.failed) + " failed: " + std::to_string(f.failedConnect) + " connect, " +
                     std::to_string(f.failedHandshake) + " handshake, " + std::to_string(f.failedAnswer) + " answer)";
        // Switches are read off the live threads: only the core and the
        // least proxy keep theirs; microsocks' per-connection threads and
        // tinyproxy's workers are gone before they are counted.
        const bool keepsThreads = std::string(t.name).starts_with("core") || t.name == std::string("least-proxy");
        const std::string switches = keepsThreads ? Sprintf1("%4.1f", f.switches) : "   -";
        std::printf("  %-12s %d client(s): %8.0f conn/s, %6.1f us CPU/conn (%5.1f user), ttfb p50 %.3f ms, %s switches/conn%s\n",
                    t.name, clients, f.rate, f.cpuUs, f.userUs, f.ttfbMs, switches.c_str(), failures.c_str());
      }
      if (inRound.count("core") && inRound.count("core-b")) {
        const std::string c = "/" + std::to_string(clients);
        g_figures.Put("ab-rate" + c, inRound["core-b"].rate / inRound["core"].rate);
        g_figures.Put("ab-cpu" + c, inRound["core-b"].cpuUs / inRound["core"].cpuUs);
      }
      // Within the round as well as over the medians: no proxy outruns the bare pair.
      for (const char* proxy : {"core", "core-b", "microsocks", "tinyproxy", "least-proxy"})
        if (inRound.count(proxy) && inRound.count("bare") && inRound[proxy].rate > inRound["bare"].rate)
          ceilings.Print({std::string("error: round ") + std::to_string(r + 1) + ", " + proxy + " with " +
                              std::to_string(clients) + " client(s) " + Sprintf1("%.0f", inRound[proxy].rate) +
                              " conn/s is past bare sockets' " + Sprintf1("%.0f", inRound["bare"].rate) +
                              " conn/s: the benchmark measured something else",
                          true});
    }
    for (int clients : {1, 8}) {
      for (std::size_t k = 0; k < dnsTargets.size(); ++k) {
        const DnsTarget& t = dnsTargets[(k + static_cast<std::size_t>(r)) % dnsTargets.size()];
        if (!only.empty() && only != t.name) continue;
        double q = Dnsperf(t.port, clients, seconds, 0, queries);
        g_figures.Put("dns/" + std::string(t.name) + "/" + std::to_string(clients), q);
        std::printf("  dns %-10s %d client(s): %8.0f q/s\n", t.name, clients, q);
      }
    }
  }

  // The rule walk: the same load with many rules before MATCH, on the core
  // with one rule and the core with many in turn, each round both ways
  // round (one, many, many, one, then many, one, one, many): a run that
  // follows another ran faster here than the one before it, whichever core
  // it measured, so each core takes either place equally often.
  if (rules > 1) {
    struct Walk {
      const char* key;
      int rules, port;
      pid_t pid;
    };
    const Walk walks[] = {{"rules/1", 1, mixedOne, walkOne->Pid()}, {"rules/many", rules, mixedMany, walkMany->Pid()}};
    constexpr int kOrder[4] = {0, 1, 1, 0};
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 4; ++k) {
        const Walk& w = walks[(kOrder[k] + r) % 2];
        LoadConnections(Via::Socks, w.port, origin.tcpPort, 0, 1, 0.2);
        ConnFigures f = LoadConnections(Via::Socks, w.port, origin.tcpPort, w.pid, 8, seconds);
        g_figures.Put(w.key, f.rate);
        std::printf("  rules %-6d 8 clients: %8.0f conn/s, %6.1f us CPU/conn\n", w.rules, f.rate, f.cpuUs);
      }
    }
    walkOne.reset();
    walkMany.reset();
  }

  // Bulk: 16 parallel downloads through the mixed port against the same
  // downloads straight from the origin.
  if (streams > 0 && (only.empty() || only == "core")) {
    BulkOrigin bulk;
    // The least relay runs on the servers' cores.
    benchrelay::LeastRelay relay(benchrelay::Pump::Splice, [&serverSet] { PinSelf(serverSet); });
    WaitListening(bulk.port);
    WaitListening(relay.Port());
    constexpr std::size_t kStreamBytes = 128u << 20;
    // The three take turns in a different order each round, so that none
    // always runs right after the same one; a first round, like the
    // connections' warm-up, is not counted.
    const int ports[3] = {0, mixed, relay.Port()};
    for (int r = -1; r < rounds; ++r) {
      double mbs[3] = {};
      SchedTimes coreBefore, coreAfter;
      for (int k = 0; k < 3; ++k) {
        const int i = (k + std::max(r, 0)) % 3;
        if (i == 1) coreBefore = ThreadSchedTimes(core.Pid());
        mbs[i] = ParallelDownload(ports[i], bulk.port, streams, kStreamBytes);
        if (i == 1) coreAfter = ThreadSchedTimes(core.Pid());
      }
      if (r < 0) continue;
      const double bare = mbs[0], core16 = mbs[1], least = mbs[2];
      // The core's threads share their cores with whatever else runs there:
      // time they spent ready but without a CPU is the machine's load, not
      // the core's work.
      std::printf("  core threads: ran %.0f ms, waited %.0f ms for a CPU\n", (coreAfter.ran - coreBefore.ran) * 1e3,
                  (coreAfter.waited - coreBefore.waited) * 1e3);
      g_figures.Put("streams/bare", bare);
      g_figures.Put("streams/core", core16);
      g_figures.Put("streams/relay", least);
      std::printf("  %d streams: bare %8.0f MB/s, core %8.0f MB/s, least relay %8.0f MB/s, core / relay %.2f (%s)\n",
                  streams, bare, core16, least, least > 0 ? core16 / least : 0.0, benchceiling::Load().c_str());
    }
  }

  // Memory after bursts.
  IdleConnections(mixed, origin.tcpPort, 5000);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double afterIdle = RssMiB(core.Pid());
  std::printf("core RSS after 5000 idle connections closed: %.1f MiB\n", afterIdle);
  double afterDns = 0;
  if (dnsBurst > 0) {
    double q = Dnsperf(dnsPort, 8, 0, dnsBurst, queries);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    afterDns = RssMiB(core.Pid());
    std::printf("core RSS after %ld DNS queries (%.0f q/s): %.1f MiB\n", dnsBurst, q, afterDns);
  }

  auto ratio = [](const char* what, const std::string& a, const std::string& b, const char* goal) {
    double x = g_figures.Get(a), y = g_figures.Get(b);
    std::printf("%-44s %10.2f / %10.2f = %6.2f   (goal %s)\n", what, x, y, y != 0 ? x / y : 0.0, goal);
  };
  // A proxy's figure against a rival's beside the same ratio for bare
  // sockets: past that ceiling it is an error, not a figure.
  using benchceiling::Better;
  auto bounded = [&](const char* what, const std::string& a, const std::string& b, const std::string& bare,
                     Better better, const char* goal) {
    ceilings.Print(benchceiling::Compare(what, g_figures.Get(a), g_figures.Get(b), g_figures.Get(bare), better, goal));
  };
  std::printf("\nmedians of %d round(s), ratios (same run; %s at the start, %s now):\n", rounds, loadAtStart.c_str(),
              benchceiling::Load().c_str());
  bounded("conn/s 1 client, core / microsocks", "rate/core/1", "rate/microsocks/1", "rate/bare/1", Better::Higher,
          ">= 1.2");
  bounded("conn/s 8 clients, core / microsocks", "rate/core/8", "rate/microsocks/8", "rate/bare/8", Better::Higher,
          ">= 1.2");
  bounded("conn/s 1 client, core / tinyproxy", "rate/core/1", "rate/tinyproxy/1", "rate/bare/1", Better::Higher, "-");
  bounded("conn/s 8 clients, core / tinyproxy", "rate/core/8", "rate/tinyproxy/8", "rate/bare/8", Better::Higher, "-");
  bounded("conn/s 8 clients, core / bare", "rate/core/8", "rate/bare/8", "rate/bare/8", Better::Higher, "-");
  // How far relaying alone gets past microsocks on this machine: the bound
  // of what any proxy reaches, printed, not a goal. In a disturbed round the
  // core may pass it, as the machine's slow phases hit the contestants
  // unevenly; nothing passes bare sockets.
  bounded("conn/s 1 client, least proxy / microsocks", "rate/least-proxy/1", "rate/microsocks/1", "rate/bare/1",
          Better::Higher, "-");
  bounded("conn/s 8 clients, least proxy / microsocks", "rate/least-proxy/8", "rate/microsocks/8", "rate/bare/8",
          Better::Higher, "-");
  // Bare sockets have no server whose CPU could be counted: no ceiling here.
  ratio("CPU us/conn 1 client, core / microsocks", "cpu/core/1", "cpu/microsocks/1", "<= 1");
  ratio("CPU us/conn 8 clients, core / microsocks", "cpu/core/8", "cpu/microsocks/8", "<= 1");
  ratio("CPU us/conn 8 clients, core / tinyproxy", "cpu/core/8", "cpu/tinyproxy/8", "-");
  ratio("CPU us/conn 1 client, least / microsocks", "cpu/least-proxy/1", "cpu/microsocks/1", "-");
  ratio("CPU us/conn 8 clients, least / microsocks", "cpu/least-proxy/8", "cpu/microsocks/8", "-");
  // What a connection costs the system (the sockets) against what the
  // proxy's own code adds: the least proxy adds next to nothing.
  ratio("system CPU us/conn 1 client, core / least", "system/core/1", "system/least-proxy/1", "-");
  ratio("system CPU us/conn 8 clients, core / least", "system/core/8", "system/least-proxy/8", "-");
  ratio("user CPU us/conn 1 client, core / microsocks", "user/core/1", "user/microsocks/1", "-");
  ratio("user CPU us/conn 8 clients, core / microsocks", "user/core/8", "user/microsocks/8", "-");
  // Threads of microsocks end with their connections, so only the core's
  // and the least proxy's counts are whole; they are printed, not compared.
  std::printf("%-44s %10.2f / %10.2f\n", "core context switches/conn, 1 / 8 clients", g_figures.Get("switches/core/1"),
              g_figures.Get("switches/core/8"));
  std::printf("%-44s %10.2f / %10.2f\n", "least proxy switches/conn, 1 / 8 clients",
              g_figures.Get("switches/least-proxy/1"), g_figures.Get("switches/least-proxy/8"));
  // Bare sockets wait for no proxy: their time to first byte is the floor.
  bounded("ttfb p50 ms 1 client, core / microsocks", "ttfb/core/1", "ttfb/microsocks/1", "ttfb/bare/1", Better::Lower,
          "<= 1");
  bounded("ttfb p50 ms 8 clients, core / microsocks", "ttfb/core/8", "ttfb/microsocks/8", "ttfb/bare/8", Better::Lower,
          "<= 1");
  bounded("ttfb p50 ms 1 client, core / tinyproxy", "ttfb/core/1", "ttfb/tinyproxy/1", "ttfb/bare/1", Better::Lower,
          "-");
  if (coreB) {
    // Round by round, then the median: the pair ran next to each other.
    for (const char* c : {"1", "8"})
      std::printf("%-44s %10.2f conn/s, %6.2f CPU/conn\n", (std::string("core-b / core, ") + c + " client(s)").c_str(),
                  g_figures.Get(std::string("ab-rate/") + c), g_figures.Get(std::string("ab-cpu/") + c));
  }
  if (rules > 1) ratio("conn/s 8 clients, many rules / one rule", "rules/many", "rules/1", ">= 0.5");
  if (streams > 0) {
    bounded("16 streams MB/s, core / bare", "streams/core", "streams/bare", "streams/bare", Better::Higher, ">= 0.7");
    bounded("16 streams MB/s, core / least relay", "streams/core", "streams/relay", "streams/bare", Better::Higher,
            ">= 0.9");
    bounded("16 streams MB/s, least relay / bare", "streams/relay", "streams/bare", "streams/bare", Better::Higher,
            "-");
  }
  ratio("dns q/s 1 client, core / dnsmasq", "dns/core/1", "dns/dnsmasq/1", ">= 1");
  ratio("dns q/s 8 clients, core / dnsmasq", "dns/core/8", "dns/dnsmasq/8", "-");
  ratio("dns q/s 1 client, core / unbound 1 thread", "dns/core/1", "dns/unbound1/1", "-");
  ratio("dns q/s 8 clients, core / unbound 4 threads", "dns/core/8", "dns/unbound4/8", ">= 1");
  std::printf("%-44s %10.2f / %10.2f = %6.2f   (goal <= 2)\n", "RSS MiB after idle connections / idle",
              afterIdle, idleRss, afterIdle / idleRss);
  if (dnsBurst > 0)
    std::printf("%-44s %10.2f / %10.2f = %6.2f   (goal <= 2)\n", "RSS MiB after DNS burst / idle", afterDns, idleRss,
                afterDns / idleRss);
  std::printf("core events read from the pipe: %ld\n", core.Events());

  std::this_thread::sleep_for(std::chrono::seconds(hold));
  for (pid_t p : {microsocks, tinyproxy, leastProxy, dnsmasq, unbound1, unbound4}) Stop(p);
  if (ceilings.Faults() > 0) {
    std::printf("%d figure(s) past their ceiling: the run is not a measurement\n", ceilings.Faults());
    return 2;
  }
  return 0;
}
