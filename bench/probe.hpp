// What the probe programs share: small socket helpers, child processes and
// their CPU and memory, a forked loopback origin (TCP bytes, UDP DNS), and
// TalvaneCore driven over its pipe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>
#include "testsupport/ports.hpp"

namespace benchprobe {

using Json = nlohmann::json;

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline bool ReadN(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

inline bool SendAll(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// A loopback TCP connection without Nagle's delay; -1 when refused.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- processes ------------------------------------------------------------------

inline pid_t Spawn(const std::vector<std::string>& argv, bool quiet = true) {
  // posix_spawn rather than fork: a fork copies this process's page tables,
  // which after a large parse takes milliseconds that a start-up figure
  // would count as the child's.
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  if (quiet) {
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "could not start %s: %s\n", a[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A whole process's CPU time so far (every thread, also ended ones), in its
// own code and in the system's, in seconds.
struct CpuTimes {
  double user = 0, system = 0;
  double Total() const { return user + system; }
};

inline CpuTimes CpuSplit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// User + system CPU of a whole process, in seconds.
inline double CpuSeconds(pid_t pid) { return CpuSplit(pid).Total(); }

// How long a process's live threads ran and how long they were ready to run
// but waited for a CPU, in seconds; live threads only, as ContextSwitches.
struct SchedTimes {
  double ran = 0, waited = 0;
};
inline SchedTimes ThreadSchedTimes(pid_t pid) {
  SchedTimes t;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    unsigned long long ran = 0, waited = 0;
    if (f >> ran >> waited) {
      t.ran += static_cast<double>(ran) / 1e9;
      t.waited += static_cast<double>(waited) / 1e9;
    }
  }
  return t;
}

// Context switches (voluntary and not) of a process's live threads; threads
// that already ended are not counted, so this fits a process whose threads
// live as long as it does.
inline long ContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// A line of /proc/<pid>/status in MiB: "VmRSS:" now, "VmHWM:" the peak.
inline double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

inline double RssMiB(pid_t pid) { return StatusMiB(pid, "VmRSS:"); }

// --- the origin: a forked, single-threaded epoll server ----------------------------
// TCP: each connection sends a 4-byte big-endian length and gets that many bytes.
// UDP: every query gets one A record, 10.9.9.9 with a TTL of an hour.

inline void DnsAnswer(const unsigned char* q, ssize_t n, std::vector<unsigned char>& out) {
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

// --- cores: keeping the servers, the origin and the clients apart ----------------

inline std::vector<int> AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

inline cpu_set_t CoreSet(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return set;
}

// The calling thread, and what it starts from now on.
inline void PinSelf(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set = CoreSet(cores);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Every thread a process has now; threads it starts later inherit it.
inline void PinProcess(pid_t pid, const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set = CoreSet(cores);
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(t.path().filename().string())), sizeof set, &set);
}

// --- TalvaneCore on a pipe -----------------------------------------------------------

class Core {
 public:
  explicit Core(const std::string& binary) {
    char tmpl[] = "/tmp/talvane-bench-XXXXXX";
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
    if (pid_ > 0 && ::poll(&p, 1, 20000) == 1) fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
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
    WriteConfig(yaml);
    return ApplyWritten();
  }
  void WriteConfig(const std::string& yaml) { std::ofstream(dir_ + "/config.yaml") << yaml; }
  // Applies the config.yaml already written.
  bool ApplyWritten() {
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
        // With TALVANE_BENCH_LOG set, the core's warnings and errors are shown.
        if (showLog_ && payload.find(R"("type":"log")") != std::string::npos &&
            (payload.find("warning") != std::string::npos || payload.find("error") != std::string::npos))
          std::fprintf(stderr, "core: %s\n", payload.c_str());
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
  const bool showLog_ = std::getenv("TALVANE_BENCH_LOG") != nullptr;
};

// --- DNS peers and load ---------------------------------------------------------------

// Answers per second from dnsperf at port with the given clients, -1 when it failed.
inline double Dnsperf(int port, int clients, double seconds, long queries, const std::string& file) {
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

inline pid_t StartDnsmasq(int port, int upstream, const std::string& dir) {
  std::vector<std::string> a = {"dnsmasq", "--no-daemon", "--port=" + std::to_string(port),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                "--conf-file=/dev/null", "--pid-file=" + dir + "/dnsmasq.pid",
                                "--server=127.0.0.1#" + std::to_string(upstream), "--cache-size=10000",
                                "--log-facility=" + dir + "/dnsmasq.log"};
  if (::getuid() == 0) a.push_back("--user=root");
  return Spawn(a);
}

inline pid_t StartUnbound(int port, int upstream, int threads, const std::string& dir) {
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

// Whether the DNS server on port answers a query within about 10 s: it is
// ready once it answers one.
inline bool WaitDns(int port) {
  unsigned char q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, 'c', 'a', 'c', 'h', 'e', 'd',
                       4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  unsigned char buf[512];
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    ::send(s, q, sizeof q, 0);
    answered = ::recv(s, buf, sizeof buf, 0) > 0;
  }
  ::close(s);
  return answered;
}

// `clients` threads for `seconds`, each opening a connection with open(),
// asking for 64 bytes and closing it, over and over. open() gives the
// connection or a negative code, handed to failedOpen() (from any thread).
struct ConnLoop {
  long done = 0;
  long failedAnswer = 0;
  double seconds = 0;
  std::vector<double> ttfbMs;  // connect to the first byte, every client's
};
inline ConnLoop LoopConnections(int clients, double seconds, const std::function<int()>& open,
                                const std::function<void(int)>& failedOpen) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failedAnswer{0};
  std::vector<std::vector<double>> ttfb(static_cast<std::size_t>(clients));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const unsigned char len[4] = {0, 0, 0, 64};
      char buf[64];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        const int fd = open();
        if (fd < 0) {
          failedOpen(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        bool ok = SendAll(fd, len, 4) && ReadN(fd, buf, 1);
        const auto first = Clock::now();
        ok = ok && ReadN(fd, buf + 1, 63);
        ::close(fd);
        if (!ok) {
          ++failedAnswer;
          continue;
        }
        ++done;
        ttfb[static_cast<std::size_t>(i)].push_back(std::chrono::duration<double, std::milli>(first - start).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  ConnLoop r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.done = done.load();
  r.failedAnswer = failedAnswer.load();
  for (auto& v : ttfb) r.ttfbMs.insert(r.ttfbMs.end(), v.begin(), v.end());
  return r;
}

}  // namespace benchprobe
