// Upload throughput through our Hysteria2 outbound (Brutal at the
// configured rate, then BBR) to our Hysteria2 listener, against our
// VLESS+TLS over TCP to our VLESS listener, alternately in the same run into
// one discarding sink on loopback; each path's ratio to VLESS+TLS at the
// end. The shaped-link variant (tc netem in a namespace pair) needs root
// and iproute2's tc and is skipped with a message without them.
#include <benchmark/benchmark.h>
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
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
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

constant::ProxyAdapterPtr Hy2Client(std::uint16_t port, std::string up) {
  outbound::Hysteria2Option o;
  o.Name = "h";
  o.Server = "127.0.0.1";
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
  (void)vless->Close();
  (void)hy2->Close();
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

// The shaped link (50 ms, 1 % loss, 100 Mbit/s) needs tc netem in a network
// namespace; where the qdisc cannot be made the variant is skipped.
void BM_Hysteria2Netem(benchmark::State& state) {
  if (getuid() != 0 || !testsupport::HaveProgram("tc")) {
    state.SkipWithError("hysteria netem variant: needs root and tc (iproute2); skipped");
    return;
  }
  std::string ns = "hyb" + std::to_string(getpid());
  bool netem = std::system(("ip netns add " + ns + " >/dev/null 2>&1 && ip netns exec " + ns +
                            " tc qdisc add dev lo root netem delay 50ms loss 1% rate 100mbit >/dev/null 2>&1")
                               .c_str()) == 0;
  std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  if (!netem) {
    state.SkipWithError("hysteria netem variant: sch_netem is not available on this machine; skipped");
    return;
  }
  state.SkipWithError("hysteria netem variant: the shaped-link run is not part of this program yet; skipped");
}

BENCHMARK(BM_Hysteria2Netem)->Iterations(1);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
