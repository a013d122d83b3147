// Load-independent counts for one connection through the mixed port: N
// connections one after another (one client), each a SOCKS5 CONNECT to a
// local origin that answers 64 bytes, and per connection:
//
//   - the context switches of each of the core's threads (by thread name),
//     which shows the threads a connection wakes;
//   - the core's CPU time (noisy; the switch counts are not).
//
// --before and --after run a shell command around the counted connections,
// with %p replaced by the core's pid; with the core started under callgrind
// that gives instructions and allocations of exactly these connections:
//
//   TALVANE_BENCH_CORE=./callgrind-core.sh conn_count --connections 2000
//       --before 'callgrind_control -z %p' --after 'callgrind_control -d %p'
//
//   conn_count [--connections N] [--warmup N] [--before CMD] [--after CMD] [--server-cores N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe.hpp"
#include "testsupport/ports.hpp"

namespace {

using namespace benchprobe;

// One SOCKS5 connection to the origin that reads its 64-byte answer.
bool OneConnection(int port, int originPort) {
  int fd = Connect(port);
  if (fd < 0) return false;
  unsigned char hello[] = {5, 1, 0};
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(originPort >> 8),
                         static_cast<unsigned char>(originPort & 0xff)};
  unsigned char reply[64];
  const unsigned char len[4] = {0, 0, 0, 64};
  bool ok = SendAll(fd, hello, sizeof hello) && ReadN(fd, reply, 2) && SendAll(fd, req, sizeof req) &&
            ReadN(fd, reply, 10) && reply[1] == 0 && SendAll(fd, len, 4) && ReadN(fd, reply, 64);
  ::close(fd);
  return ok;
}

// Context switches of each thread of pid, by thread name and id.
std::map<std::string, long> SwitchesByThread(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    name += "/" + t.path().filename().string();
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        out[name] += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

// The calling thread on the cores from first to last (of those it may use),
// and what it starts from now on.
void Pin(const std::vector<int>& allowed, std::size_t first, std::size_t last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = first; i < last && i < allowed.size(); ++i) CPU_SET(allowed[i], &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

void RunHook(std::string cmd, pid_t pid) {
  if (cmd.empty()) return;
  for (std::size_t at; (at = cmd.find("%p")) != std::string::npos;) cmd.replace(at, 2, std::to_string(pid));
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long connections = 2000, warmup = 200;
  std::size_t serverCores = 2;
  std::string before, after;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--connections") connections = std::stol(v);
    else if (k == "--warmup") warmup = std::stol(v);
    else if (k == "--before") before = v;
    else if (k == "--after") after = v;
    else if (k == "--server-cores") serverCores = std::stoul(v);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);

  // As conn_bench does: the core on the first cores, the origin on the next
  // one, the client on the rest.
  std::vector<int> allowed;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ::sched_getaffinity(0, sizeof mask, &mask);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) allowed.push_back(c);
  const bool pin = serverCores > 0 && allowed.size() >= serverCores + 2;
  if (pin) Pin(allowed, serverCores, serverCores + 1);
  Origin origin;
  if (pin) Pin(allowed, 0, serverCores);
  const char* coreBinary = std::getenv("TALVANE_BENCH_CORE");
  Core core(coreBinary ? coreBinary : TALVANE_CORE_BINARY);
  if (pin) Pin(allowed, serverCores + 1, allowed.size());
  if (!core.Ok()) {
    std::fprintf(stderr, "TalvaneCore did not connect to the pipe\n");
    return 1;
  }
  const int mixed = testsupport::FreePort(SOCK_STREAM), dns = testsupport::FreePort(SOCK_DGRAM);
  core.Call("initVorta", Json{{"home-dir", core.Dir()}, {"version", 10}}.dump());
  // conn_bench's configuration with one rule: the kernel's DNS on, the
  // origin as its upstream.
  const std::string upstream = "127.0.0.1:" + std::to_string(origin.udpPort);
  const std::string config = "mixed-port: " + std::to_string(mixed) +
                             "\nmode: rule\nlog-level: warning\nipv6: false\n"
                             "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: normal\n  listen: 127.0.0.1:" +
                             std::to_string(dns) + "\n  nameserver: [" + upstream + "]\n  default-nameserver: [" +
                             upstream + "]\nrules:\n  - MATCH,DIRECT\n";
  if (!core.Apply(config)) return 1;
  core.Call("startListener");
  for (int i = 0; i < 1500 && !OneConnection(mixed, origin.tcpPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  for (long i = 0; i < warmup; ++i) OneConnection(mixed, origin.tcpPort);
  RunHook(before, core.Pid());
  const auto switches0 = SwitchesByThread(core.Pid());
  const double cpu0 = CpuSeconds(core.Pid());
  long failed = 0;
  for (long i = 0; i < connections; ++i)
    if (!OneConnection(mixed, origin.tcpPort)) ++failed;
  const double cpu = CpuSeconds(core.Pid()) - cpu0;
  const auto switches1 = SwitchesByThread(core.Pid());
  RunHook(after, core.Pid());

  const double n = static_cast<double>(connections);
  std::printf("connections %ld, failed %ld\n", connections, failed);
  std::printf("CPU per connection %.1f us\n", cpu * 1e6 / n);
  double total = 0;
  for (const auto& [name, count] : switches1) {
    auto it = switches0.find(name);
    const long d = count - (it == switches0.end() ? 0 : it->second);
    total += static_cast<double>(d);
    if (d > 0) std::printf("  switches/conn %-24s %.3f\n", name.c_str(), static_cast<double>(d) / n);
  }
  std::printf("switches per connection %.3f\n", total / n);
  return failed == 0 ? 0 : 1;
}
