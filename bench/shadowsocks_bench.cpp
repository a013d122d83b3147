// Shadowsocks throughput and CPU per GB, each against a Debian program in
// the same run:
//  - client side: our outbound to ss-server (written to in-process, and
//    behind a plain local port fed from a socket as ss-local is), against
//    ss-local (as a SOCKS5 port) to the same ss-server, with the shared
//    ss-server's CPU share under each;
//  - server side: ss-local to our listener, against ss-local to ss-server;
//  - 2022 methods: our outbound to our listener, against the classic method
//    of the same AEAD over the same pair;
//  - our pair (outbound to listener) against one core's AEAD: sealing and
//    opening full chunks in a loop in this process.
// Uploads go to a discarding sink. CPU is the client's (ours: this process
// less the sink's own threads, theirs: ss-local's) or the server's (ours: this process less what the
// uploading client and the sink in it cost on a bare socket; theirs:
// ss-server's). Reports ratios; never fails.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/tests/ss_peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/transport/sscipher/aes_round.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel {
namespace {

namespace ip = boost::asio::ip;
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kTotal = 128u << 20;
constexpr const char* kPassword = "bench-password";

std::uint64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

struct Sink {
  std::atomic<std::uint64_t> received{0};
  // The CPU its threads spent, counted before the bytes, so a waiter that
  // sees the bytes sees their cost too.
  std::atomic<std::uint64_t> cpuNs{0};
  testing::TcpServer server{[this](int fd) {
    std::vector<char> b(1 << 18);
    std::uint64_t last = ThreadCpuNs();
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      const std::uint64_t now = ThreadCpuNs();
      cpuNs += now - last;
      last = now;
      if (n <= 0) return;
      received += static_cast<std::uint64_t>(n);
    }
  }};
  double Cpu() const { return static_cast<double>(cpuNs.load()) / 1e9; }
  void WaitFor(std::uint64_t n) {
    while (received.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

double SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

void Send(int fd) {
  std::vector<char> chunk(kChunk, 'x');
  for (std::size_t sent = 0; sent < kTotal;) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A blocking upload through a SOCKS5 port (no authentication).
void SocksUpload(int socksPort, int sinkPort) {
  int fd = Connect(socksPort);
  char b[16];
  ::send(fd, "\x05\x01\x00", 3, 0);
  ::recv(fd, b, 2, MSG_WAITALL);
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(sinkPort >> 8),
                         static_cast<unsigned char>(sinkPort & 0xff)};
  ::send(fd, req, sizeof req, 0);
  ::recv(fd, b, 10, MSG_WAITALL);
  Send(fd);
}

Task<Error> OutboundUpload(std::shared_ptr<outbound::ShadowSocks> s, int sinkPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = ip::make_address("127.0.0.1");
  m->DstPort = static_cast<std::uint16_t>(sinkPort);
  constant::DialResult d = co_await s->DialContext(Context::Background(), m);
  if (d.err()) co_return d.err();
  std::vector<std::byte> chunk(kChunk, std::byte{'x'});
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    IoResult w = co_await d.value()->Write(chunk);
    if (w.err()) co_return w.err();
  }
  d.value()->Close();
  co_return Error{};
}

// A plain local port in front of our outbound, as a client runs it: every
// accepted connection is relayed through the outbound to the sink.
struct LocalPort {
  net::ListenerPtr ln;
  LocalPort(std::shared_ptr<outbound::ShadowSocks> s, int sinkPort) {
    ln = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)).value();
    rt::Spawn(rt::NewStrand(), Loop(ln, std::move(s), sinkPort), "bench local port");
  }
  ~LocalPort() { ln->Close(); }
  int Port() const { return ln->LocalAddr().Port(); }
  static Task<void> Loop(net::ListenerPtr ln, std::shared_ptr<outbound::ShadowSocks> s, int sinkPort) {
    for (;;) {
      auto [c, err] = co_await ln->Accept();
      if (err) co_return;
      rt::Spawn(c->GetExecutor(), [](net::ConnPtr c, std::shared_ptr<outbound::ShadowSocks> s, int port) -> Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = ip::make_address("127.0.0.1");
        m->DstPort = static_cast<std::uint16_t>(port);
        constant::DialResult d = co_await s->DialContext(Context::Background(), m);
        if (d.err()) {
          c->Close();
          co_return;
        }
        co_await net::Relay(c, d.value());
      }(c, s, sinkPort), "bench local port relay");
    }
  }
};

// Relays every stream to its destination IP.
class RelayTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    if (!m->DstIP) co_return;
    net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(*m->DstIP, m->DstPort));
    if (d.err()) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(conn, d.value());
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

struct Run {
  double mbps = 0, cpuPerGB = 0;
};

template <class F>
Run Measure(Sink& sink, F upload, std::function<double()> cpu) {
  std::uint64_t base = sink.received.load();
  double c0 = cpu();
  auto t0 = std::chrono::steady_clock::now();
  upload();
  sink.WaitFor(base + kTotal);
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double dc = cpu() - c0;
  return {static_cast<double>(kTotal) / dt / 1e6, dc / (static_cast<double>(kTotal) / 1e9)};
}

Run Median(std::vector<Run> v) {
  std::sort(v.begin(), v.end(), [](const Run& a, const Run& b) { return a.mbps < b.mbps; });
  return v.empty() ? Run{} : v[v.size() / 2];
}

void Report(benchmark::State& state, const char* what, const char* ours, const char* theirs, Run o, Run t) {
  state.counters["ours_MBps"] = o.mbps;
  state.counters["theirs_MBps"] = t.mbps;
  state.counters["ratio"] = t.mbps > 0 ? o.mbps / t.mbps : 0;
  std::printf("%s: %s %.0f MB/s %.2f CPU s/GB, %s %.0f MB/s %.2f CPU s/GB, speed ratio %.2fx, CPU ratio %.2fx\n",
              what, ours, o.mbps, o.cpuPerGB, theirs, t.mbps, t.cpuPerGB, t.mbps > 0 ? o.mbps / t.mbps : 0,
              o.cpuPerGB > 0 ? t.cpuPerGB / o.cpuPerGB : 0);
}

void BM_Outbound(benchmark::State& state, const char* method) {
  auto server = testing::StartSsServer(method, kPassword);
  auto local = testing::StartSsLocal(server.port, method, kPassword);
  if (!server.ok || !local.ok) {
    state.SkipWithError((server.Error() + local.Error()).c_str());
    return;
  }
  outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = server.port;
  o.Cipher = method;
  o.Password = kPassword;
  auto [s, err] = outbound::NewShadowSocks(o);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  Sink sink;
  LocalPort port(s, sink.server.Port());
  pid_t localPid = local.daemon->Pid(), serverPid = server.daemon->Pid();
  std::vector<Run> ours, theirs, relayed;
  // The shared ss-server's CPU per second of each run: near one core, it
  // is what bounds both sides.
  std::vector<double> serverOurs, serverTheirs;
  auto serverShare = [&](std::vector<double>& into, auto run) {
    const double c0 = ProcCpu(serverPid);
    Run r = run();
    into.push_back((ProcCpu(serverPid) - c0) / (static_cast<double>(kTotal) / 1e6 / r.mbps));
    return r;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  for (auto _ : state) {
    theirs.push_back(serverShare(serverTheirs, [&] {
      return Measure(sink, [&] { SocksUpload(local.port, sink.server.Port()); }, [&] { return ProcCpu(localPid); });
    }));
    ours.push_back(serverShare(serverOurs, [&] {
      return Measure(sink, [&] {
        if (Error e = testing::RunTask(OutboundUpload(s, sink.server.Port()))) throw std::runtime_error(e.Text());
      }, [&] { return SelfCpu() - sink.Cpu(); });
    }));
    // Fed from a socket as ss-local is: this thread's uploading is not ours.
    relayed.push_back(Measure(sink, [&] { Send(Connect(port.Port())); },
                              [&] { return SelfCpu() - sink.Cpu() - static_cast<double>(ThreadCpuNs()) / 1e9; }));
  }
  Report(state, method, "our outbound", "ss-local", Median(ours), Median(theirs));
  const Run r = Median(relayed), t = Median(theirs);
  std::printf("%s: our outbound behind a local port %.0f MB/s %.2f CPU s/GB, speed ratio %.2fx, CPU ratio %.2fx; "
              "ss-server busy %.2f of a core under ours, %.2f under ss-local\n",
              method, r.mbps, r.cpuPerGB, t.mbps > 0 ? r.mbps / t.mbps : 0, r.cpuPerGB > 0 ? t.cpuPerGB / r.cpuPerGB : 0,
              median(serverOurs), median(serverTheirs));
}

void BM_Listener(benchmark::State& state, const char* method) {
  std::vector<constant::Prefix> all{constant::ParsePrefix("0.0.0.0/0").value(), constant::ParsePrefix("::/0").value()};
  listener::inbound::SetAllowedIPs(all);
  auto server = testing::StartSsServer(method, kPassword);
  int ourPort = testing::FreePort();
  listener::shadowsocks::ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:" + std::to_string(ourPort);
  cfg.Password = kPassword;
  cfg.Cipher = method;
  auto [l, err] = listener::shadowsocks::Listener::New(cfg, std::make_shared<RelayTunnel>());
  auto toTheirs = testing::StartSsLocal(server.port, method, kPassword);
  auto toOurs = testing::StartSsLocal(ourPort, method, kPassword);
  if (err || !server.ok || !toTheirs.ok || !toOurs.ok) {
    state.SkipWithError((err.Text() + server.Error() + toTheirs.Error() + toOurs.Error()).c_str());
    return;
  }
  Sink sink;
  pid_t serverPid = server.daemon->Pid(), oursLocal = toOurs.daemon->Pid(), theirsLocal = toTheirs.daemon->Pid();
  std::vector<Run> ours, theirs, bare;
  // The feeding ss-local's CPU per second of each run.
  std::vector<double> localOurs, localTheirs;
  auto share = [](pid_t pid, std::vector<double>& into, auto run) {
    const double c0 = ProcCpu(pid);
    Run r = run();
    into.push_back((ProcCpu(pid) - c0) / (static_cast<double>(kTotal) / 1e6 / r.mbps));
    return r;
  };
  for (auto _ : state) {
    theirs.push_back(share(theirsLocal, localTheirs, [&] {
      return Measure(sink, [&] { SocksUpload(toTheirs.port, sink.server.Port()); }, [&] { return ProcCpu(serverPid); });
    }));
    ours.push_back(share(oursLocal, localOurs, [&] {
      return Measure(sink, [&] { SocksUpload(toOurs.port, sink.server.Port()); }, SelfCpu);
    }));
    // This process also runs the uploading client and the sink: what they
    // cost alone, on a bare socket, is taken off our listener's CPU.
    bare.push_back(Measure(sink, [&] { Send(Connect(sink.server.Port())); }, SelfCpu));
  }
  Run o = Median(ours);
  std::vector<double> bareCpu;
  for (const Run& r : bare) bareCpu.push_back(r.cpuPerGB);
  std::sort(bareCpu.begin(), bareCpu.end());
  if (!bareCpu.empty()) o.cpuPerGB -= bareCpu[bareCpu.size() / 2];
  Report(state, method, "our listener", "ss-server", o, Median(theirs));
  std::sort(localOurs.begin(), localOurs.end());
  std::sort(localTheirs.begin(), localTheirs.end());
  if (!localOurs.empty() && !localTheirs.empty())
    std::printf("%s: the feeding ss-local busy %.2f of a core into ours, %.2f into ss-server\n", method,
                localOurs[localOurs.size() / 2], localTheirs[localTheirs.size() / 2]);
}

// Our outbound to our listener under method (2022 methods take a Base64
// key), uploading to the sink.
// With viaPort the outbound sits behind a plain local port that this
// thread uploads into, as a client's applications do.
Run OwnPair(Sink& sink, const std::string& method, const std::string& password, bool viaPort = false) {
  int port = testing::FreePort();
  listener::shadowsocks::ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.Password = password;
  cfg.Cipher = method;
  auto [l, err] = listener::shadowsocks::Listener::New(cfg, std::make_shared<RelayTunnel>());
  if (err) throw std::runtime_error(err.Text());
  outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = method;
  o.Password = password;
  auto [s, oerr] = outbound::NewShadowSocks(o);
  if (oerr) throw std::runtime_error(oerr.Text());
  // This process runs both ends and the sink: its CPU covers all three.
  Run r;
  if (viaPort) {
    LocalPort local(s, sink.server.Port());
    r = Measure(sink, [&] { Send(Connect(local.Port())); }, SelfCpu);
  } else {
    r = Measure(sink, [&] {
      if (Error e = testing::RunTask(OutboundUpload(s, sink.server.Port()))) throw std::runtime_error(e.Text());
    }, SelfCpu);
  }
  l->Close();
  return r;
}

// A 2022 method against the classic method of the same AEAD, both pairs in
// this process, written to in-process and behind a local port; with the
// ceiling of one bare loopback hop into the same sink at this moment.
void BM_Own2022(benchmark::State& state, const char* method, const char* key, const char* classic) {
  std::vector<constant::Prefix> all{constant::ParsePrefix("0.0.0.0/0").value(), constant::ParsePrefix("::/0").value()};
  listener::inbound::SetAllowedIPs(all);
  Sink sink;
  std::vector<Run> ours, base, oursPorted, basePorted, bare;
  // Each goes first in every other round, so neither gains from its place.
  bool classicFirst = true;
  for (auto _ : state) {
    for (bool ported : {false, true}) {
      auto& c = ported ? basePorted : base;
      auto& o = ported ? oursPorted : ours;
      if (classicFirst) c.push_back(OwnPair(sink, classic, kPassword, ported));
      o.push_back(OwnPair(sink, method, key, ported));
      if (!classicFirst) c.push_back(OwnPair(sink, classic, kPassword, ported));
    }
    classicFirst = !classicFirst;
    bare.push_back(Measure(sink, [&] { Send(Connect(sink.server.Port())); }, SelfCpu));
  }
  Report(state, method, "2022", classic, Median(ours), Median(base));
  const Run o = Median(oursPorted), c = Median(basePorted), b = Median(bare);
  std::printf("%s: behind a local port 2022 %.0f MB/s %.2f CPU s/GB, %s %.0f MB/s %.2f CPU s/GB, speed ratio %.2fx; "
              "one bare hop %.0f MB/s, 2022 pair / bare hop %.2f\n",
              method, o.mbps, o.cpuPerGB, classic, c.mbps, c.cpuPerGB, c.mbps > 0 ? o.mbps / c.mbps : 0, b.mbps,
              b.mbps > 0 ? Median(ours).mbps / b.mbps : 0);
}

// One core's AEAD speed on whole chunks under method: MB/s sealing (the
// same figure holds for opening, within a few per cent).
double AeadMBps(const char* method) {
  auto [m, err] = transport::shadowsocks::NewMethod(method, kPassword);
  if (err) throw std::runtime_error(err.Text());
  std::vector<std::uint8_t> salt(m->SaltSize(), 7), chunk(transport::shadowsocks::kMaxChunk + transport::shadowsocks::AEAD::kTagSize);
  transport::shadowsocks::AEADPtr a = m->SessionAEAD(salt);
  std::uint8_t nonce[32] = {};
  constexpr std::size_t kBytes = 512u << 20;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < kBytes; done += transport::shadowsocks::kMaxChunk) {
    a->Seal(nonce, chunk.data(), transport::shadowsocks::kMaxChunk);
    ++nonce[0];
  }
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(chunk.data());
  return static_cast<double>(kBytes) / dt / 1e6;
}

void BM_PairVsAead(benchmark::State& state, const char* method) {
  std::vector<constant::Prefix> all{constant::ParsePrefix("0.0.0.0/0").value(), constant::ParsePrefix("::/0").value()};
  listener::inbound::SetAllowedIPs(all);
  Sink sink;
  std::vector<Run> pair, bare, ported;
  std::vector<double> aead;
  for (auto _ : state) {
    aead.push_back(AeadMBps(method));
    pair.push_back(OwnPair(sink, method, kPassword));
    ported.push_back(OwnPair(sink, method, kPassword, true));
    // The ceiling the machine gives one plain loopback hop into the same
    // sink, with the same writes, at this moment.
    bare.push_back(Measure(sink, [&] { Send(Connect(sink.server.Port())); }, SelfCpu));
  }
  std::sort(aead.begin(), aead.end());
  const double a = aead.empty() ? 0 : aead[aead.size() / 2];
  const Run p = Median(pair), b = Median(bare);
  state.counters["pair_MBps"] = p.mbps;
  state.counters["aead_MBps"] = a;
  state.counters["bare_MBps"] = b.mbps;
  state.counters["ratio"] = a > 0 ? p.mbps / a : 0;
  // Each byte is sealed once and opened once.
  std::printf("%s: our pair %.0f MB/s %.2f CPU s/GB (both ends and the sink), one core's AEAD %.0f MB/s "
              "(%.2f CPU s/GB sealing and opening), pair / AEAD %.2f; one bare hop %.0f MB/s (%.2f of the AEAD), "
              "pair / bare hop %.2f\n",
              method, p.mbps, p.cpuPerGB, a, a > 0 ? 2 * 1e3 / a : 0, a > 0 ? p.mbps / a : 0, b.mbps,
              a > 0 ? b.mbps / a : 0, b.mbps > 0 ? p.mbps / b.mbps : 0);
  const Run q = Median(ported);
  std::printf("%s: our pair behind a local port %.0f MB/s %.2f CPU s/GB (with the uploader), pair / AEAD %.2f\n",
              method, q.mbps, q.cpuPerGB, a > 0 ? q.mbps / a : 0);
}

// The wide-block ciphers as Shadowsocks uses them, on one core: a session
// seals and opens each full chunk with its 2-byte length before it (the
// length is the short-message path, the payload the long one), in MB/s of
// payload, on the AES instructions and on the portable constant-time round
// of processors without them; then our pair under the method, beside one
// bare hop.
double WideMBps(const char* method) {
  namespace ss = transport::shadowsocks;
  auto [m, err] = ss::NewMethod(method, kPassword);
  if (err) throw std::runtime_error(err.Text());
  std::vector<std::uint8_t> salt(m->SaltSize(), 7), len(2 + ss::AEAD::kTagSize),
      chunk(ss::kMaxChunk + ss::AEAD::kTagSize, 0x5a);
  ss::AEADPtr seal = m->SessionAEAD(salt), open = m->SessionAEAD(salt);
  std::uint8_t nonce[32] = {};
  constexpr std::size_t kBytes = 32u << 20;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < kBytes; done += ss::kMaxChunk) {
    len[0] = 0x3f, len[1] = 0xff;
    seal->Seal(nonce, len.data(), 2);
    seal->Seal(nonce, chunk.data(), ss::kMaxChunk);
    if (!open->Open(nonce, len.data(), len.size()) || !open->Open(nonce, chunk.data(), chunk.size()))
      throw std::runtime_error(std::string(method) + ": a sealed chunk did not open");
    ++nonce[0];
  }
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(chunk.data());
  return static_cast<double>(kBytes) / dt / 1e6;
}

void BM_WideCipher(benchmark::State& state, const char* method) {
  std::vector<constant::Prefix> all{constant::ParsePrefix("0.0.0.0/0").value(), constant::ParsePrefix("::/0").value()};
  listener::inbound::SetAllowedIPs(all);
  Sink sink;
  std::vector<double> cipher, portable;
  std::vector<Run> pair, bare;
  for (auto _ : state) {
    cipher.push_back(WideMBps(method));
    const bool before = transport::shadowsocks::aesround::ForcePortable(true);
    portable.push_back(WideMBps(method));
    transport::shadowsocks::aesround::ForcePortable(before);
    pair.push_back(OwnPair(sink, method, kPassword));
    bare.push_back(Measure(sink, [&] { Send(Connect(sink.server.Port())); }, SelfCpu));
  }
  std::sort(cipher.begin(), cipher.end());
  std::sort(portable.begin(), portable.end());
  const double c = cipher.empty() ? 0 : cipher[cipher.size() / 2];
  const double pc = portable.empty() ? 0 : portable[portable.size() / 2];
  const Run p = Median(pair), b = Median(bare);
  state.counters["cipher_MBps"] = c;
  state.counters["portable_MBps"] = pc;
  state.counters["pair_MBps"] = p.mbps;
  state.counters["bare_MBps"] = b.mbps;
  std::printf("%s: one core seals and opens %.1f MB/s of chunks with their lengths (%s; portable round %.1f MB/s); "
              "our pair %.1f MB/s %.2f CPU s/GB; one bare hop %.0f MB/s\n",
              method, c, transport::shadowsocks::aesround::Hardware() ? "AES instructions" : "portable round", pc,
              p.mbps, p.cpuPerGB, b.mbps);
}

constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

BENCHMARK_CAPTURE(BM_Own2022, aes128gcm, "2022-blake3-aes-128-gcm", kKey16, "aes-128-gcm")->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Own2022, aes256gcm, "2022-blake3-aes-256-gcm", kKey32, "aes-256-gcm")->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Own2022, chacha20, "2022-blake3-chacha20-poly1305", kKey32, "chacha20-ietf-poly1305")->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PairVsAead, aes128gcm, "aes-128-gcm")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PairVsAead, chacha20, "chacha20-ietf-poly1305")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Outbound, aes128gcm, "aes-128-gcm")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Outbound, chacha20, "chacha20-ietf-poly1305")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Listener, aes128gcm, "aes-128-gcm")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Listener, chacha20, "chacha20-ietf-poly1305")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WideCipher, aez, "aez-384")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WideCipher, deoxys, "deoxys-ii-256-128")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
