// Download throughput and connection rate through the mixed port with a
// DIRECT relay, against a bare loopback socket, microsocks (SOCKS5) and
// tinyproxy (HTTP CONNECT), all measured in this one run. Needs the Debian
// packages microsocks and tinyproxy.
//
// The mixed port here is the listener library in this process with a DIRECT
// tunnel of its own: no rules, no connection tracker, no pipe events, not
// TalvaneCore (conn_bench measures the core). Every ratio is printed beside
// its ceiling, and one past it is printed as an error and the program exits
// with 2. For connections the ceiling is bare sockets to the origin. A single
// download through a relay can outrun bare sockets (two connections keep
// more bytes in flight and spread the TCP work over more cores), so the
// downloads' ceiling is the best of bare sockets and of the least relays
// (bench/least_relay.hpp: splice() as the core does, and read()/write() with
// the core's buffer size), all measured in this run. The download ratios
// come from rounds after the table (see DownloadRounds).
//
// After the table, connections come from 1 and from 8 clients at once to an
// event-loop origin, in rounds that rotate the contestants' order: the rate, the server's CPU time
// per connection and the time to first byte (p50, from connect() to the
// first byte of the answer), medians over the rounds. The mixed port's CPU
// is that of the runtime's io threads, where it accepts, reads the request,
// dials and relays; microsocks' is its process's.
//
//   mixed_port_bench [Google Benchmark flags] [--rounds N] [--seconds S] [--server-cores N]
//
// --rounds and --seconds apply to the connection rounds and the download
// rounds alike. --server-cores (2) is how many cores the servers of the
// connection rounds share; 0 leaves everything on every core.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "bench/ceiling.hpp"
#include "bench/least_relay.hpp"
#include "bench/probe.hpp"
#include "bench/report.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/log.hpp"
#include "testsupport/ports.hpp"

namespace {

using namespace ostrel;
namespace ip = boost::asio::ip;

constexpr std::size_t kDownload = 64 << 20;  // bytes per fetch

// DIRECT: dial the destination from the inbound's executor and relay.
class DirectTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    ip::address dst = m->DstIP ? *m->DstIP : ip::make_address("127.0.0.1");
    net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(dst, m->DstPort));
    if (d.err()) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(conn, d.value());
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

using testsupport::FreePort;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadN(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// Reads up to the end of an HTTP head.
bool ReadHead(int fd) {
  std::string h;
  char c;
  while (h.size() < 8192) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    h.push_back(c);
    if (h.size() >= 4 && h.compare(h.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

// The far end: each connection sends a 4-byte big-endian length and gets
// that many bytes back; thread per connection.
class Origin {
 public:
  Origin() {
    fd_ = testsupport::ListenLoopback(4096, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          static const std::vector<char> block(1 << 20, 'x');
          unsigned char len[4];
          while (ReadN(c, reinterpret_cast<char*>(len), 4)) {
            std::size_t n = (std::size_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
            while (n > 0) {
              ssize_t k = ::send(c, block.data(), std::min(n, block.size()), MSG_NOSIGNAL);
              if (k <= 0) break;
              n -= static_cast<std::size_t>(k);
            }
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
};

void WaitListening(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct World {
  Origin origin;
  std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
  listener::PortManager ports;
  int mixedPort = 0;
  int microsocksPort = FreePort();
  int tinyproxyPort = FreePort();
  std::unique_ptr<Child> microsocks, tinyproxy;
  benchrelay::LeastRelay spliceRelay{benchrelay::Pump::Splice}, copyRelay{benchrelay::Pump::Copy};

  World() {
    log::SetLevel(log::LogLevel::ERROR);
    listener::inbound::SetAllowedIPs({constant::Prefix(ip::make_address("0.0.0.0"), 0)});
    ports.SetAllowLan(false);
    (void)ports.ReCreateMixed(FreePort(), tunnel);
    mixedPort = ports.GetPorts().MixedPort;
    microsocks = std::make_unique<Child>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(microsocksPort)});
    std::string conf = "/tmp/mixed_port_bench_tinyproxy.conf";
    std::ofstream(conf) << "Port " << tinyproxyPort << "\nListen 127.0.0.1\nMaxClients 1000\nAllow 127.0.0.1\n"
                        << "LogLevel Critical\nTimeout 600\n";
    tinyproxy = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    WaitListening(mixedPort);
    WaitListening(microsocksPort);
    WaitListening(tinyproxyPort);
  }
};

World& world() {
  static World w;
  return w;
}

enum class Via { Bare, MixedSocks, MixedHttp, Microsocks, Tinyproxy, SpliceRelay, CopyRelay };

// A connection to the origin at `port` (0: the thread-per-connection one)
// through `via`, ready for the request.
int Open(Via via, int port = 0) {
  World& w = world();
  if (port == 0) port = w.origin.Port();
  auto socksConnect = [&](int proxy) {
    int fd = Connect(proxy);
    if (fd < 0) return -1;
    // Greeting and request in two steps: not every server reads ahead.
    unsigned char hello[] = {5, 1, 0};
    unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                           static_cast<unsigned char>(port & 0xff)};
    char reply[10];
    ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
    bool ok = ReadN(fd, reply, 2);
    if (ok) ::send(fd, req, sizeof req, MSG_NOSIGNAL);
    if (!ok || !ReadN(fd, reply, 10)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  auto httpConnect = [&](int proxy) {
    int fd = Connect(proxy);
    if (fd < 0) return -1;
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (!ReadHead(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  switch (via) {
    case Via::Bare: return Connect(port);
    case Via::MixedSocks: return socksConnect(w.mixedPort);
    case Via::MixedHttp: return httpConnect(w.mixedPort);
    case Via::Microsocks: return socksConnect(w.microsocksPort);
    case Via::Tinyproxy: return httpConnect(w.tinyproxyPort);
    case Via::SpliceRelay: return socksConnect(w.spliceRelay.Port());
    case Via::CopyRelay: return socksConnect(w.copyRelay.Port());
  }
  return -1;
}

bool Fetch(int fd, std::size_t n, std::vector<char>& buf) {
  unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  if (::send(fd, len, 4, MSG_NOSIGNAL) != 4) return false;
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

std::map<std::string, double> g_rates;

void BM_Download(benchmark::State& state, Via via, const char* name) {
  std::vector<char> buf(256 << 10);
  int fd = Open(via);
  if (fd < 0) {
    state.SkipWithError("could not connect (is the peer installed?)");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (auto _ : state) {
    if (!Fetch(fd, kDownload, buf)) {
      state.SkipWithError("transfer failed");
      break;
    }
    total += kDownload;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  g_rates[std::string("download/") + name] = static_cast<double>(total) / 1e6 / secs;  // MB/s
}

void BM_Connections(benchmark::State& state, Via via, const char* name) {
  std::vector<char> buf(4096);
  auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    int fd = Open(via);
    if (fd < 0 || !Fetch(fd, 64, buf)) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("connection failed");
      break;
    }
    ::close(fd);
    ++n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(n);
  g_rates[std::string("connections/") + name] = static_cast<double>(n) / secs;  // per second
}

// --- connections from 1 and 8 clients ------------------------------------------

// The CPU clocks of the runtime's io threads, each read on its own thread once.
class IoThreadsCpu {
 public:
  IoThreadsCpu() {
    for (unsigned i = 0; i < rt::Threads(); ++i) {
      std::promise<clockid_t> clock;
      std::future<clockid_t> got = clock.get_future();
      boost::asio::post(rt::IoContextAt(i), [&clock] {
        clockid_t c{};
        ::pthread_getcpuclockid(::pthread_self(), &c);
        clock.set_value(c);
      });
      clocks_.push_back(got.get());
    }
  }
  double Seconds() const {
    double s = 0;
    for (clockid_t c : clocks_) {
      timespec t{};
      if (::clock_gettime(c, &t) == 0) s += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    return s;
  }

 private:
  std::vector<clockid_t> clocks_;
};

struct ConnFigures {
  double rate = 0;    // connections per second
  double cpuUs = 0;   // the server's CPU per connection; 0 without a server
  double ttfbMs = 0;  // p50
  long failed = 0;
};

// `clients` threads, each opening a connection, asking for 64 bytes and
// closing it, over and over for `seconds`; cpu() reads the server's CPU
// seconds (null: bare sockets, no server).
ConnFigures LoadConnections(Via via, int originPort, int clients, double seconds,
                            const std::function<double()>& cpu) {
  std::atomic<long> failedOpen{0};
  const double cpu0 = cpu ? cpu() : 0;
  benchprobe::ConnLoop loop = benchprobe::LoopConnections(
      clients, seconds, [&] { return Open(via, originPort); }, [&](int) { ++failedOpen; });
  ConnFigures f;
  f.rate = static_cast<double>(loop.done) / loop.seconds;
  f.failed = failedOpen.load() + loop.failedAnswer;
  if (cpu && loop.done > 0) f.cpuUs = (cpu() - cpu0) * 1e6 / static_cast<double>(loop.done);
  f.ttfbMs = benchreport::Median(std::move(loop.ttfbMs));
  return f;
}

// Every io thread of the runtime, and what it starts, on cores.
void PinIoThreads(const std::vector<int>& cores) {
  for (unsigned i = 0; i < rt::Threads(); ++i) {
    std::promise<void> done;
    boost::asio::post(rt::IoContextAt(i), [&done, &cores] {
      benchprobe::PinSelf(cores);
      done.set_value();
    });
    done.get_future().get();
  }
}

// The cores of the connection rounds, as conn_bench keeps them: the servers
// (the mixed port's io threads, microsocks) on the first serverCores, the
// origin on the next, the clients (this thread's, and the load's threads)
// on the rest; bare sockets run on the same client and origin cores, so the
// servers' cores are all a proxy adds. Without enough cores (or with
// serverCores 0) nothing is pinned. Everything goes back on every core at
// the end.
class RoundCores {
 public:
  explicit RoundCores(int serverCores) : all_(benchprobe::AllowedCores()) {
    if (serverCores <= 0 || static_cast<int>(all_.size()) < serverCores + 2) {
      std::printf("cores: %zu, servers, origin and clients not kept apart\n", all_.size());
      return;
    }
    const auto s = static_cast<std::ptrdiff_t>(serverCores);
    servers_.assign(all_.begin(), all_.begin() + s);
    origin_.assign(all_.begin() + s, all_.begin() + s + 1);
    clients_.assign(all_.begin() + s + 1, all_.end());
    std::printf("cores: servers %s, origin %s, clients %s\n", List(servers_).c_str(), List(origin_).c_str(),
                List(clients_).c_str());
  }
  ~RoundCores() {
    if (servers_.empty()) return;
    PinIoThreads(all_);
    if (microsocks_ > 0) benchprobe::PinProcess(microsocks_, all_);
    benchprobe::PinSelf(all_);
  }
  // The origin is forked from this thread: on its core.
  void ForOrigin() const { benchprobe::PinSelf(origin_); }
  void Servers(pid_t microsocks) {
    if (servers_.empty()) return;
    microsocks_ = microsocks;
    PinIoThreads(servers_);
    benchprobe::PinProcess(microsocks, servers_);
  }
  void ForClients() const { benchprobe::PinSelf(clients_.empty() ? all_ : clients_); }

 private:
  static std::string List(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
  }
  std::vector<int> all_, servers_, origin_, clients_;
  pid_t microsocks_ = -1;
};

// Rounds of 1 and 8 clients, the contestants' order turned each round; a
// proxy past bare sockets within a round is an error. The origin here is an
// event loop of its own process, not a thread per connection, so that bare
// sockets are what the machine can do; servers, origin and clients keep to
// cores of their own (RoundCores), or at 8 clients a proxy would take its
// threads' work off cores the bare round leaves to clients and origin alike.
void ConnectionRounds(int rounds, double seconds, int serverCores, benchreport::Figures& figures,
                      benchceiling::Printer& ceilings) {
  World& w = world();
  RoundCores cores(serverCores);
  cores.ForOrigin();
  benchprobe::Origin origin;
  cores.Servers(w.microsocks->Pid());
  cores.ForClients();
  IoThreadsCpu io;
  const pid_t ms = w.microsocks->Pid();
  struct Target {
    const char* name;
    Via via;
    std::function<double()> cpu;
  };
  const std::vector<Target> targets = {{"bare", Via::Bare, nullptr},
                                       {"mixed_socks5", Via::MixedSocks, [&io] { return io.Seconds(); }},
                                       {"microsocks", Via::Microsocks, [ms] { return benchprobe::CpuSeconds(ms); }}};
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d (%s)\n", r + 1, benchceiling::Load().c_str());
    for (int clients : {1, 8}) {
      std::map<std::string, double> rate;
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const Target& t = targets[(k + static_cast<std::size_t>(r)) % targets.size()];
        ConnFigures f = LoadConnections(t.via, origin.tcpPort, clients, seconds, t.cpu);
        const std::string key = std::string(t.name) + "/" + std::to_string(clients);
        rate[t.name] = f.rate;
        figures.Put("rate/" + key, f.rate);
        figures.Put("cpu/" + key, f.cpuUs);
        figures.Put("ttfb/" + key, f.ttfbMs);
        std::printf("  %-12s %d client(s): %8.0f conn/s, %6.1f us CPU/conn, ttfb p50 %.3f ms%s\n", t.name, clients,
                    f.rate, f.cpuUs, f.ttfbMs, f.failed ? (" (" + std::to_string(f.failed) + " failed)").c_str() : "");
      }
      for (const char* proxy : {"mixed_socks5", "microsocks"})
        if (rate[proxy] > rate["bare"]) {
          char line[200];
          std::snprintf(line, sizeof line,
                        "error: round %d, %s with %d client(s) %.0f conn/s is past bare sockets' %.0f conn/s: the "
                        "benchmark measured something else",
                        r + 1, proxy, clients, rate[proxy], rate["bare"]);
          ceilings.Print({line, true});
        }
    }
  }
}

// Downloads in rounds, the contestants' order turned each round, each
// fetching for `seconds` on one connection: a contestant's MB/s is the median
// of its rounds, and the downloads' ceiling is the best single round of bare
// sockets and the least relays, so that a ratio past it is a fault and not
// the load of the machine moving between two contestants.
double DownloadRounds(int rounds, double seconds, benchreport::Figures& figures) {
  struct Target {
    const char* name;
    Via via;
  };
  const std::vector<Target> targets = {{"bare", Via::Bare},           {"relay_splice", Via::SpliceRelay},
                                       {"relay_copy", Via::CopyRelay}, {"mixed_socks5", Via::MixedSocks},
                                       {"mixed_connect", Via::MixedHttp}, {"microsocks", Via::Microsocks},
                                       {"tinyproxy", Via::Tinyproxy}};
  std::vector<char> buf(256 << 10);
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    std::printf("download round %d (%s)\n", r + 1, benchceiling::Load().c_str());
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const Target& t = targets[(k + static_cast<std::size_t>(r)) % targets.size()];
      const int fd = Open(t.via);
      if (fd < 0) continue;
      const auto start = std::chrono::steady_clock::now();
      std::size_t total = 0;
      double secs = 0;
      do {
        if (!Fetch(fd, kDownload, buf)) break;
        total += kDownload;
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      } while (secs < seconds);
      ::close(fd);
      if (total == 0 || secs <= 0) continue;
      const double mbs = static_cast<double>(total) / 1e6 / secs;
      figures.Put(t.name, mbs);
      const std::string n = t.name;
      if (n == "bare" || n == "relay_splice" || n == "relay_copy") best = std::max(best, mbs);
      std::printf("  %-14s %8.0f MB/s\n", t.name, mbs);
    }
  }
  return best;
}

BENCHMARK_CAPTURE(BM_Download, bare, Via::Bare, "bare")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, mixed_socks5, Via::MixedSocks, "mixed_socks5")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, mixed_connect, Via::MixedHttp, "mixed_connect")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, microsocks, Via::Microsocks, "microsocks")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, tinyproxy, Via::Tinyproxy, "tinyproxy")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, relay_splice, Via::SpliceRelay, "relay_splice")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, relay_copy, Via::CopyRelay, "relay_copy")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connections, bare, Via::Bare, "bare")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connections, mixed_socks5, Via::MixedSocks, "mixed_socks5")->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connections, microsocks, Via::Microsocks, "microsocks")->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int rounds = 3, serverCores = 2;
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--server-cores") serverCores = std::stoi(v);
  }
  const std::string loadAtStart = benchceiling::Load();
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nconnections, %d round(s) of %.1f s per contestant:\n", rounds, seconds);
  benchreport::Figures conns;
  benchceiling::Printer ceilings;
  ConnectionRounds(rounds, seconds, serverCores, conns, ceilings);
  std::printf("\ndownloads, %d round(s) of %.1f s per contestant:\n", rounds, seconds);
  benchreport::Figures downloads;
  const double bestDownload = DownloadRounds(rounds, seconds, downloads);
  auto get = [](const std::string& k) { return g_rates.count(k) ? g_rates[k] : 0.0; };
  auto ratio = [&](const std::string& kind, const std::string& a, const std::string& b) {
    if (kind == "download") {
      ceilings.Print(benchceiling::Compare("download (rounds) " + a + " / " + b, downloads.Get(a), downloads.Get(b),
                                           bestDownload, benchceiling::Better::Higher, "-",
                                           "best round of bare and least relays"));
      return;
    }
    ceilings.Print(benchceiling::Compare(kind + "/" + a + " / " + b, get(kind + "/" + a), get(kind + "/" + b),
                                         get(kind + "/bare"), benchceiling::Better::Higher, "-"));
  };
  std::printf("\nratios (same run; %s at the start, %s now):\n", loadAtStart.c_str(), benchceiling::Load().c_str());
  ratio("download", "mixed_socks5", "bare");
  ratio("download", "mixed_connect", "bare");
  ratio("download", "mixed_socks5", "microsocks");
  ratio("download", "mixed_connect", "tinyproxy");
  ratio("download", "mixed_socks5", "relay_splice");
  ratio("download", "relay_splice", "bare");
  ratio("download", "relay_copy", "bare");
  ratio("connections", "mixed_socks5", "microsocks");
  ratio("connections", "mixed_socks5", "bare");
  std::printf("\nconnections, medians of the rounds:\n");
  using benchceiling::Better;
  for (int clients : {1, 8}) {
    const std::string n = std::to_string(clients);
    auto bounded = [&](const char* what, const std::string& kind, Better better, const char* goal) {
      ceilings.Print(benchceiling::Compare(std::string(what) + " " + n + " client(s), mixed_socks5 / microsocks",
                                           conns.Get(kind + "/mixed_socks5/" + n), conns.Get(kind + "/microsocks/" + n),
                                           conns.Get(kind + "/bare/" + n), better, goal));
    };
    bounded("conn/s", "rate", Better::Higher, ">= 1.2");
    bounded("ttfb p50 ms", "ttfb", Better::Lower, "<= 1");
    // Bare sockets have no server whose CPU could be counted: no ceiling.
    const double mine = conns.Get("cpu/mixed_socks5/" + n), theirs = conns.Get("cpu/microsocks/" + n);
    std::printf("%-44s %10.2f / %10.2f = %6.2f   (goal <= 1)\n",
                ("CPU us/conn " + n + " client(s), mixed_socks5 / microsocks").c_str(), mine, theirs,
                theirs > 0 ? mine / theirs : 0.0);
  }
  if (ceilings.Faults() > 0) {
    std::printf("%d figure(s) past their ceiling: the run is not a measurement\n", ceilings.Faults());
    return 2;
  }
  return 0;
}
