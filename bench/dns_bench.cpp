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

#include "testsupport/ports.hpp"

namespace {

using Json = nlohmann::json;

// --- small socket helpers ------------------------------------------------------

sockaddr_in Loopback(int port);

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

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool ReadN(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

bool SendAll(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}


// --- processes ------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (quiet) {
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// User + system CPU of a whole process (every thread, also ended ones), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double RssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// --- the origin: a forked, single-threaded epoll server ----------------------------
// UDP: every query gets one A record, 10.9.9.9 with a TTL of an hour (TCP is unused here).

void DnsAnswer(const unsigned char* q, ssize_t n, std::vector<unsigned char>& out) {
  out.clear();
  if (n < 12) return;
  // Header, then the question as it came (name, type, class).
  ssize_t p = 12;
  while (p < n && q[p] != 0) p += q[p] + 1;
  p += 5;
  if (p > n) return;
  out.assign(q, q + p);
  out[2] = 0x81;  // response, recursion desired
  out[3] = 0x80;  // recursion available
  out[6] = 0, out[7] = 1;                      // one answer
  out[8] = out[9] = out[10] = out[11] = 0;     // no authority, no additional
  const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 10, 9, 9, 9};
  out.insert(out.end(), rr, rr + sizeof rr);
}

[[noreturn]] void RunOrigin(int tcp, int udp) {
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = tcp;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, tcp, &ev);
  ev.data.fd = udp;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, udp, &ev);
  static char block[1 << 16];
  std::memset(block, 'x', sizeof block);
  std::vector<unsigned char> answer;
  epoll_event evs[256];
  for (;;) {
    int n = ::epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == tcp) {
        for (;;) {
          int c = ::accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
      } else if (fd == udp) {
        unsigned char q[1500];
        sockaddr_in from{};
        for (;;) {
          socklen_t len = sizeof from;
          ssize_t k = ::recvfrom(udp, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (k < 0) break;
          DnsAnswer(q, k, answer);
          if (!answer.empty())
            ::sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      } else {
        unsigned char len[4];
        ssize_t k = ::recv(fd, len, 4, 0);
        if (k == 4) {
          std::size_t want = (std::size_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
          // Small answers only: they fit the socket buffer.
          ::send(fd, block, std::min(want, sizeof block), MSG_NOSIGNAL);
        } else if (k == 0 || (k < 0 && errno != EAGAIN)) {
          ::close(fd);
        }
      }
    }
  }
}

struct Origin {
  int tcpPort = 0, udpPort = 0;
  pid_t pid = -1;
  Origin() {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcp, 4096);
    socklen_t len = sizeof a;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    tcpPort = ntohs(a.sin_port);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    a = Loopback(0);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    udpPort = ntohs(a.sin_port);
    pid = ::fork();
    if (pid == 0) RunOrigin(tcp, udp);
    ::close(tcp);
    ::close(udp);
  }
  ~Origin() { Stop(pid); }
};

// --- TalvaneCore on a pipe -----------------------------------------------------------

class Core {
 public:
  explicit Core(const std::string& binary) {
    char tmpl[] = "/tmp/dns-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
    std::string path = dir_ + "/core.sock";
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    pid_ = Spawn({binary, path});
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ >= 0) reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Core() {
    Stop(pid_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return fd_ >= 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }
  long Events() const { return events_.load(); }

  // Sends a request and waits for its reply's data.
  Json Call(const std::string& method, const Json& data = nullptr) {
    std::string id = method + "#" + std::to_string(++seq_);
    Json j = {{"id", id}, {"method", method}, {"data", data}};
    std::string payload = j.dump();
    std::string frame(4, '\0');
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    frame += payload;
    {
      std::lock_guard lk(writeMu_);
      SendAll(fd_, frame.data(), frame.size());
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(120), [&] { return replies_.count(id) > 0 || closed_; });
    return replies_.count(id) ? replies_[id] : Json();
  }

  // Writes config.yaml and applies it.
  bool Apply(const std::string& yaml) {
    std::ofstream(dir_ + "/config.yaml") << yaml;
    Json r = Call("setupConfig", Json{{"selected-map", Json::object()}}.dump());
    if (r != "") std::fprintf(stderr, "setupConfig: %s\n", r.dump().c_str());
    return r == "";
  }

 private:
  // Replies are kept; events (one "request" per connection, log lines) are
  // only counted, as a client that shows them would read them.
  void ReadLoop() {
    std::string payload;
    for (;;) {
      unsigned char head[4];
      if (!ReadN(fd_, head, 4)) break;
      std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24;
      payload.resize(n);
      if (n > 0 && !ReadN(fd_, payload.data(), n)) break;
      if (payload.compare(0, 8, R"({"id":"")") == 0) {
        ++events_;
        continue;
      }
      Json j = Json::parse(payload, nullptr, false);
      if (!j.is_object() || !j.contains("id")) continue;
      std::lock_guard lk(mu_);
      replies_[j["id"].get<std::string>()] = j["data"];
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::string dir_;
  int lfd_ = -1, fd_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_, writeMu_;
  std::condition_variable cv_;
  std::map<std::string, Json> replies_;
  std::atomic<int> seq_{0};
  std::atomic<long> events_{0};
  bool closed_ = false;
};

// --- DNS load -------------------------------------------------------------------------

// Answers per second from dnsperf at port with the given clients, -1 when it failed.
double Dnsperf(int port, int clients, double seconds, long queries, const std::string& file) {
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -c " +
                    std::to_string(clients) + " -T " + std::to_string(clients) + " -q 200";
  cmd += queries > 0 ? " -n " + std::to_string(queries) : " -l " + std::to_string(static_cast<int>(seconds));
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double qps = -1;
  while (std::fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "  Queries per second: %lf", &qps) == 1) {
    }
  }
  ::pclose(p);
  return qps;
}

pid_t StartDnsmasq(int port, int upstream, const std::string& dir) {
  std::vector<std::string> a = {"dnsmasq", "--no-daemon", "--port=" + std::to_string(port),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                "--conf-file=/dev/null", "--pid-file=" + dir + "/dnsmasq.pid",
                                "--server=127.0.0.1#" + std::to_string(upstream), "--cache-size=10000",
                                "--log-facility=" + dir + "/dnsmasq.log"};
  if (::getuid() == 0) a.push_back("--user=root");
  return Spawn(a);
}

pid_t StartUnbound(int port, int upstream, int threads, const std::string& dir) {
  std::string conf = dir + "/unbound" + std::to_string(threads) + ".conf";
  std::ofstream(conf) << "server:\n  interface: 127.0.0.1\n  port: " << port << "\n  num-threads: " << threads
                      << "\n  so-reuseport: yes\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
                         "  verbosity: 0\n  chroot: \"\"\n  username: \"\"\n  directory: \""
                      << dir
                      << "\"\n  pidfile: \"\"\n  do-ip6: no\n  do-not-query-localhost: no\n"
                         "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                         "  num-queries-per-thread: 4096\n"
                         // .test is answered locally by default; here it comes from the cache.
                         "  local-zone: \"test.\" nodefault\n"
                         "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@"
                      << upstream << "\n";
  return Spawn({"unbound", "-d", "-c", conf});
}

bool WaitDns(int port) {
  // A server is ready once it answers one query.
  unsigned char q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, 'c', 'a', 'c', 'h', 'e', 'd',
                       4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  unsigned char buf[512];
  for (int i = 0; i < 100; ++i) {
    ::send(s, q, sizeof q, 0);
    if (::recv(s, buf, sizeof buf, 0) > 0) {
      ::close(s);
      return true;
    }
  }
  ::close(s);
  return false;
}

std::string CoreConfig(int dnsPort, int upstreamPort, const std::string& logLevel) {
  return "mixed-port: 0\nmode: rule\nlog-level: " + logLevel +
         "\nipv6: false\n"
         "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: normal\n  listen: 127.0.0.1:" +
         std::to_string(dnsPort) + "\n  nameserver: [127.0.0.1:" + std::to_string(upstreamPort) +
         "]\n  default-nameserver: [127.0.0.1:" + std::to_string(upstreamPort) + "]\nrules:\n  - MATCH,DIRECT\n";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::map<std::string, std::vector<double>> g_figures;
void Put(const std::string& key, double v) { g_figures[key].push_back(v); }
double Get(const std::string& key) { return Median(g_figures[key]); }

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
        Put("qps/" + key, q);
        Put("cpu/" + key, cpuUs);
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
    const double x = Get(a), y = Get(b);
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
