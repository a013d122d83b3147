// Upload throughput through our Hysteria2 outbound (Brutal at the
// configured rate, then BBR) to our Hysteria2 listener, against our
// VLESS+TLS over TCP to our VLESS listener, alternately in the same run into
// one discarding sink on loopback; each path's ratio to VLESS+TLS at the
// end. The shaped-link variant runs the same uploads between two network
// namespaces joined by a shaped link (tc netem, or the user-space wire
// where the kernel has no netem), server and client each a fresh process of
// this program; it needs root and iproute2 and is skipped without them.
// HYSTERIA_NETEM_MB sets its upload size (default 32).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/hysteria2.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/hysteria2/hysteria2.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "bench/answering_sink.hpp"
#include "bench/netns.hpp"
#include "bench/upload_sink.hpp"

namespace ostrel {
namespace {

using benchsink::Opener;
using benchsink::Sink;
using benchsink::Transfer;
using benchsink::TransferWithCpu;
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Task<constant::DialResult> DialThrough(constant::ProxyAdapterPtr a, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = asio::ip::make_address("127.0.0.1");
  m->DstPort = port;
  co_return co_await a->DialContext(Context::Background(), m);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constant::ProxyAdapterPtr Hy2Client(std::uint16_t port, std::string up, std::string server = "127.0.0.1") {
  outbound::Hysteria2Option o;
  o.Name = "h";
  o.Server = std::move(server);
  o.Port = port;
  o.Password = "bench";
  o.SkipCertVerify = true;
  o.Up = std::move(up);
  return outbound::NewHysteria2(o).value();
}

void BM_Hysteria2AgainstVlessTls(benchmark::State& state) {
  testsupport::TempDir dir{"hysteria-bench"};
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  dir.Write("port.crt", own.CertPEM());
  dir.Write("port.key", own.KeyPEM());
  constant::KernelPaths().SetHomeDir(dir.Path());
  Sink sink;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();

  listener::vless::VlessServer vc;
  vc.Listen = "127.0.0.1:0";
  vc.Users = {{"u", kUUID, ""}};
  vc.Certificate = "port.crt";
  vc.PrivateKey = "port.key";
  auto vless = listener::vless::Listener::New(tunnel, {}, vc).value();
  listener::hysteria2::Hysteria2Server hc;
  hc.Enable = true;
  hc.Listen = "127.0.0.1:0";
  hc.Users = {{"u", "bench"}};
  hc.Certificate = "port.crt";
  hc.PrivateKey = "port.key";
  hc.Down = "10 Gbps";
  auto hy2 = listener::hysteria2::Listener::New(hc, tunnel, {}).value();
  std::uint16_t hyPort = hy2->AddrList().at(0).Port();

  outbound::VlessOption vo;
  vo.Name = "v";
  vo.Server = "127.0.0.1";
  vo.Port = vless->AddrList().at(0).Port();
  vo.UUID = kUUID;
  vo.TLS = true;
  vo.SkipCertVerify = true;
  vo.ServerName = "localhost";
  constant::ProxyAdapterPtr vlessOut = outbound::NewVless(vo).value();

  auto sinkPort = static_cast<std::uint16_t>(sink.server.Port());
  auto through = [sinkPort](constant::ProxyAdapterPtr a) -> Opener {
    return [a, sinkPort] { return DialThrough(a, sinkPort); };
  };
  struct Path {
    const char* name;
    Opener open;
    std::vector<double> rates, cpu;
  };
  std::vector<Path> paths = {
      {"VLESS+TLS over TCP", through(vlessOut), {}, {}},
      {"Hysteria2 Brutal 2 Gbps", through(Hy2Client(hyPort, "2 Gbps")), {}, {}},
      {"Hysteria2 Brutal 400 Mbps", through(Hy2Client(hyPort, "400 Mbps")), {}, {}},
      {"Hysteria2 BBR", through(Hy2Client(hyPort, "")), {}, {}},
  };
  for (auto _ : state)
    for (auto& p : paths) {
      double cpu = 0;
      p.rates.push_back(testing::RunTask(TransferWithCpu(p.open, &sink, &cpu, false)));
      p.cpu.push_back(cpu);
    }
  vless->Close();
  hy2->Close();
  double base = Median(paths[0].rates), baseCpu = Median(paths[0].cpu);
  for (auto& p : paths) {
    double x = Median(p.rates);
    std::string key = p.name;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters[key + "_MBps"] = x / 1e6;
    double cpu = Median(p.cpu);
    state.counters[key + "_cpu_s_per_GB"] = cpu;
    std::printf("%-28s %6.0f MB/s  %4.0f %% of VLESS+TLS  %5.2f CPU s/GB (%.2fx)\n", p.name, x / 1e6,
                base > 0 ? 100 * x / base : 0, cpu, baseCpu > 0 ? cpu / baseCpu : 0);
  }
}

BENCHMARK(BM_Hysteria2AgainstVlessTls)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shaped link: 100 Mbit/s with 50 ms RTT, at 1 % and at 5 % loss, as
// the TUIC probe's link. The server (a sink that answers one byte once a
// whole upload has come, behind our Hysteria2 and VLESS listeners) and the
// client each run in a process of their own, started afresh from this
// program so no runtime crosses a fork.
constexpr const char* kNetemSubnet = "10.80.0";
constexpr const char* kNetemServer = "10.80.0.1";
constexpr std::uint16_t kNetemHy2 = 4453, kNetemVless = 4454, kNetemSink = 4455;

[[noreturn]] void NetemServe(const std::string& home, std::size_t size) {
  constant::KernelPaths().SetHomeDir(home);
  listener::inbound::SetAllowedIPs({constant::ParsePrefix("0.0.0.0/0").value()});
  auto ln = listener::inbound::ListenContext(Context::Background(), "tcp",
                                             std::string(kNetemServer) + ":" + std::to_string(kNetemSink));
  if (ln.err()) _exit(3);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  listener::hysteria2::Hysteria2Server hc;
  hc.Enable = true;
  hc.Listen = std::string(kNetemServer) + ":" + std::to_string(kNetemHy2);
  hc.Users = {{"u", "bench"}};
  hc.Certificate = "port.crt";
  hc.PrivateKey = "port.key";
  hc.Down = "10 Gbps";
  auto hy2 = listener::hysteria2::Listener::New(hc, tunnel, {});
  listener::vless::VlessServer vc;
  vc.Listen = std::string(kNetemServer) + ":" + std::to_string(kNetemVless);
  vc.Users = {{"u", kUUID, ""}};
  vc.Certificate = "port.crt";
  vc.PrivateKey = "port.key";
  auto vless = listener::vless::Listener::New(tunnel, {}, vc);
  if (hy2.err() || vless.err()) _exit(4);
  rt::RunAndWait(benchupload::Sink(ln.value(), size));
  _exit(0);
}

[[noreturn]] void NetemClient(std::size_t size) {
  outbound::VlessOption vo;
  vo.Name = "v";
  vo.Server = kNetemServer;
  vo.Port = kNetemVless;
  vo.UUID = kUUID;
  vo.TLS = true;
  vo.SkipCertVerify = true;
  vo.ServerName = "localhost";
  struct Path {
    const char* name;
    constant::ProxyAdapterPtr out;
  } paths[] = {
      {"VLESS+TLS over TCP", outbound::NewVless(vo).value()},
      {"Hysteria2 Brutal 100 Mbps", Hy2Client(kNetemHy2, "100 Mbps", kNetemServer)},
      {"Hysteria2 Brutal 80 Mbps", Hy2Client(kNetemHy2, "80 Mbps", kNetemServer)},
      {"Hysteria2 BBR", Hy2Client(kNetemHy2, "", kNetemServer)},
  };
  double base = 0;
  bool ok = true;
  for (const auto& p : paths) {
    double mbit = rt::RunAndWait(benchupload::TimedUpload(p.out, kNetemServer, kNetemSink, size));
    if (&p == &paths[0]) base = mbit;
    if (mbit <= 0) {
      ok = false;
      std::printf("  %-26s did not complete\n", p.name);
    } else {
      std::printf("  %-26s %7.1f Mbit/s  (%5.1f %% of the link, %5.0f %% of VLESS+TLS)\n", p.name, mbit, mbit,
                  base > 0 ? 100 * mbit / base : 0);
    }
    std::fflush(stdout);
  }
  _exit(ok ? 0 : 1);
}

// Starts this program again in namespace ns in the given role.
pid_t NetemSpawn(const std::string& ns, const std::string& role) {
  // Everything the child needs is made before the fork: only the exec runs
  // after it in a process whose other threads are gone.
  std::vector<std::string> env = {"HYSTERIA_NETEM_ROLE=" + role};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("HYSTERIA_NETEM_ROLE=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "hysteria_bench";
  char* argv[] = {name, nullptr};
  int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (setns(nsfd, CLONE_NEWNET) != 0) _exit(2);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(nsfd);
  return pid;
}

void BM_Hysteria2Netem(benchmark::State& state) {
  if (getuid() != 0 || !testsupport::HaveProgram("ip")) {
    state.SkipWithError("hysteria netem variant: needs root and ip (iproute2); skipped");
    return;
  }
  std::size_t mb = std::getenv("HYSTERIA_NETEM_MB") ? std::strtoull(std::getenv("HYSTERIA_NETEM_MB"), nullptr, 10) : 32;
  testsupport::TempDir dir{"hysteria-netem"};
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", std::string("IP:") + kNetemServer})};
  dir.Write("port.crt", own.CertPEM());
  dir.Write("port.key", own.KeyPEM());
  const benchnetns::Pair pair{"hy" + std::to_string(getpid()), kNetemSubnet};
  struct Scenario {
    const char* title;
    const char* netem;
  } scenarios[] = {
      {"100 Mbit/s, 50 ms RTT, 1 % loss", "delay 25ms rate 100mbit limit 20000 loss 1%"},
      {"100 Mbit/s, 50 ms RTT, 5 % loss", "delay 25ms rate 100mbit limit 20000 loss 5%"},
  };
  for (auto _ : state)
    for (const auto& sc : scenarios) {
      if (!pair.SetUp(sc.netem)) {
        state.SkipWithError("hysteria netem variant: could not build the shaped namespaces; skipped");
        pair.TearDown();
        return;
      }
      std::printf("%s, %zu MB upload:\n", sc.title, mb);
      std::fflush(stdout);
      pid_t server = NetemSpawn(pair.Ns("s"), "server " + dir.Path() + " " + std::to_string(mb));
      usleep(500'000);
      pid_t client = server > 0 ? NetemSpawn(pair.Ns("c"), "client " + std::to_string(mb)) : -1;
      int st = 0;
      if (client > 0) waitpid(client, &st, 0);
      if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
      }
      pair.PrintWireCounts();
      pair.TearDown();
      if (client <= 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) std::printf("  (some uploads did not complete)\n");
    }
}

BENCHMARK(BM_Hysteria2Netem)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The shaped variant's server or client role, when this process is one.
bool RunNetemRole() {
  const char* role = std::getenv("HYSTERIA_NETEM_ROLE");
  if (!role) return false;
  std::string r = role;
  if (r.rfind("server ", 0) == 0) {
    auto sp = r.rfind(' ');
    NetemServe(r.substr(7, sp - 7), std::strtoull(r.c_str() + sp + 1, nullptr, 10) << 20);
  }
  if (r.rfind("client ", 0) == 0) NetemClient(std::strtoull(r.c_str() + 7, nullptr, 10) << 20);
  _exit(2);
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  if (ostrel::RunNetemRole()) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
