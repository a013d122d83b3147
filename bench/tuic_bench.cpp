// Upload throughput through our TUIC outbound (version 5, BBR, on our QUIC)
// to our TUIC listener, against our VLESS+TLS over TCP to our VLESS listener,
// measured alternately in the same run into one discarding sink on
// loopback. The program ends with TUIC's ratio to VLESS+TLS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/kernel/adapter/outbound/tuic.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "bench/upload_sink.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel {
namespace {

using benchsink::Median;
using benchsink::DialThrough;
using benchsink::Opener;
using benchsink::Sink;
using benchsink::Transfer;
using benchsink::TransferWithCpu;
// Shared by both listeners and both clients, so the two sides cannot drift apart.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Starts both listeners, builds an outbound for each, then times them in turn and reports medians,
// with VLESS+TLS as the base of every share.
void BM_TuicAgainstVlessTls(benchmark::State& state) {
  testsupport::TempDir dir("tuic-bench");
  tlstest::CertMaker own{tlstest::CertMaker::Options().Cn("bench").Names({"DNS:localhost", "IP:127.0.0.1"})};
  dir.Write("port.crt", own.CertPEM());
  dir.Write("port.key", own.KeyPEM());
  constant::KernelPaths().SetHomeDir(dir.Path());
  Sink sink;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();

  listener::tuic::TuicServer tc;
  tc.Listen = "127.0.0.1:0";
  tc.Users = {{kUUID, "pw"}};
  tc.Certificate = "port.crt";
  tc.PrivateKey = "port.key";
  tc.CongestionController = "bbr";
  auto [ourTuic, terr] = listener::tuic::Listener::New(tc, tunnel, {});
  listener::vless::VlessServer vc;
  vc.Listen = "127.0.0.1:0";
  vc.Users = {{"u", kUUID, ""}};
  vc.Certificate = "port.crt";
  vc.PrivateKey = "port.key";
  auto [ourVless, verr] = listener::vless::Listener::New(tunnel, {}, vc);
  // Either listener may have failed, so the message joins both texts.
  if (terr || verr) {
    state.SkipWithError((terr.Text() + verr.Text()).c_str());
    return;
  }

  // UUID, password and congestion controller repeat the listener's settings; the port is read back
  // from it, because it was bound to port 0.
  outbound::TuicOption to;
  to.Name = "t";
  to.Server = "127.0.0.1";
  to.Port = ourTuic->AddrList().at(0).Port();
  to.UUID = kUUID;
  to.Password = "pw";
  to.SkipCertVerify = true;
  to.CongestionController = "bbr";
  constant::ProxyAdapterPtr tuicOut = outbound::NewTuic(to).value();
  outbound::VlessOption vo;
  vo.Name = "v";
  vo.Server = "127.0.0.1";
  vo.Port = ourVless->AddrList().at(0).Port();
  vo.UUID = kUUID;
  vo.TLS = true;
  vo.SkipCertVerify = true;
  vo.ServerName = "localhost";
  constant::ProxyAdapterPtr vlessOut = outbound::NewVless(vo).value();

  auto sinkPort = static_cast<std::uint16_t>(sink.server.Port());
  // Turns an adapter into an opener that dials the sink through it. The opener holds the adapter
  // by value, so it can be called again for each round.
  auto through = [sinkPort](constant::ProxyAdapterPtr a) -> Opener {
    return [a, sinkPort] { return DialThrough(a, sinkPort); };
  };
  // One entry per round in rates and in cpu, at the same index.
  struct Path {
    const char* name;
    Opener open;
    std::vector<double> rates, cpu;
  };
  // VLESS+TLS must stay first: paths[0] is the base of the comparison below.
  std::vector<Path> paths = {
      {"VLESS+TLS over TCP", through(vlessOut), {}, {}},
      {"TUIC v5 over QUIC (BBR)", through(tuicOut), {}, {}},
  };
  // The paths alternate within each iteration, so a change in the machine's load falls on both.
  // The reference matters: a copy of p would lose its figures.
  for (auto _ : state)
    for (auto& p : paths) {
      double cpu = 0;
      p.rates.push_back(testing::RunTask(TransferWithCpu(p.open, &sink, &cpu)));
      p.cpu.push_back(cpu);
    }
  ourTuic->Close();
  ourVless->Close();
  double base = Median(paths[0].rates), baseCpu = Median(paths[0].cpu);
  for (auto& p : paths) {
    double x = Median(p.rates);
    std::string key = p.name;
    // Counter names keep letters and digits only: "VLESS+TLS over TCP" becomes
    // "VLESS_TLS_over_TCP". The cast is needed because isalnum is undefined for negative char
    // values.
    std::replace_if(key.begin(), key.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    state.counters[key + "_MBps"] = x / 1e6;
    double cpu = Median(p.cpu);
    state.counters[key + "_cpu_s_per_GB"] = cpu;
    // With a base of 600 MB/s and 2 CPU s/GB, a path at 450 MB/s and 3 CPU s/GB prints 75 % and
    // 1.50x; for the CPU figure, lower is better. A zero base prints 0.
    std::printf("%-26s %6.0f MB/s  %4.0f %% of VLESS+TLS  %5.2f CPU s/GB (%.2fx)\n", p.name, x / 1e6,
                base > 0 ? 100 * x / base : 0, cpu, baseCpu > 0 ? cpu / baseCpu : 0);
  }
}

// Each of the five iterations holds one upload per path, so the time in the table covers both
// together; the rates are in the counters.
BENCHMARK(BM_TuicAgainstVlessTls)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
